#pragma once
// The interface that puts credentials on each outgoing request. The transport
// calls it; the library's own providers are in tolvane/v2/auth.hpp.

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include "tolvane/v2/context.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/http.hpp"

namespace tolvane {
inline namespace v2 {

// Puts credentials on an outgoing request, or fails. Called once per
// controller call, before its first attempt; every attempt carries the result.
// A failure ends the call before anything is sent ("failed to attach auth: ...").
//
// An implementation must be safe to call from several threads at once: the
// calls of one Client, made on many threads, share its AuthProvider. The
// header it sets goes only to the controller's host: a redirect to another
// host or port does not carry an Authorization header along.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  [[nodiscard]] virtual Error Attach(const Context& ctx, Request& req) = 0;
  // Told, on the calling thread, that the controller answered a call whose
  // request req carried (with the credentials Attach put on it) with 401
  // Unauthorized. The call still fails with the controller's APIError and is
  // not repeated. The default does nothing.
  virtual void OnUnauthorized(const Request& req) { static_cast<void>(req); }
};

}  // namespace v2
}  // namespace tolvane

#endif  // TOLVANE_CXX20
