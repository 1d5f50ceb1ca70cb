#pragma once
// The transport of one operation of a Client: kept out of the public Client,
// whose users never see the internal transport.

#include "internal/http/transport.hpp"
#include "tolvane/v2/client.hpp"

namespace tolvane::internal {

// The transport of one operation of c, with its own connection pool (or, with
// connection reuse, one of the client's kept sessions). It borrows c's
// RetryOpts, AuthProvider, Logger, Observer and HTTPClient settings (the
// defaults when null, so no call can hang forever): c outlives it, and they
// change only while no operation runs.
[[nodiscard]] http::Transport getTransport(const Client& c);

}  // namespace tolvane::internal
