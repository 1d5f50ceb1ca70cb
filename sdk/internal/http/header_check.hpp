#pragma once
// The check of a request's method and header fields against what HTTP allows
// on the wire, made on every request before any attempt sends it.

#include <string_view>

#include "tolvane/v2/error.hpp"
#include "tolvane/v2/http.hpp"

namespace tolvane::internal::http {

// Whether s is an RFC 9110 token: what a method or a header name consists of.
[[nodiscard]] bool IsToken(std::string_view s);

// Every header name a token, no value with a control character but the tab:
// a line break would let a value (a token from a login reply, say) add
// headers of its own. The error reads `invalid header field name "{name}"` or
// `invalid header field value for "{name}"`.
[[nodiscard]] Error CheckHeaders(const Request& req);

}  // namespace tolvane::internal::http
