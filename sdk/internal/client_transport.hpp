#pragma once
// The transport of one operation of a Client: kept out of the public Client,
// whose users never see the internal transport.

#include "internal/http/transport.hpp"
#include "tolvane/v2/client.hpp"

#include <memory>

namespace tolvane::internal {

// A new transport for one operation, with its own connection pool (or, with
// connection reuse, the client's kept connections), a copy of the client's
// RetryOpts, its AuthProvider, Logger and Observer, and its HTTPClient
// settings (the defaults when null, so no call can hang forever).
[[nodiscard]] std::unique_ptr<http::Transport> getTransport(const Client& c);

}  // namespace tolvane::internal
