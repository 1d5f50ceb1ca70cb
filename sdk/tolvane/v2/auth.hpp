#pragma once
// Authentication providers: they put credentials on each outgoing request.

#include "tolvane/v2/context.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/http.hpp"

namespace tolvane {
inline namespace v2 {

// Puts credentials on an outgoing request, or fails. Called once per
// controller call, before its first attempt; every attempt carries the result.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  [[nodiscard]] virtual Error Attach(const Context& ctx, Request& req) = 0;
};

}  // namespace v2
}  // namespace tolvane
