#pragma once
// One request sent on a transport session as its callers send it: checked
// first, then performed. For the tests of the libcurl binding.

#include "internal/http/session.hpp"

namespace tolvane::testing {

// The check's error as it is, or the attempt's outcome.
[[nodiscard]] inline Result<internal::http::Response> Perform(internal::http::Session& session, const Context& ctx,
                                                              const Request& req,
                                                              const internal::http::BodyLimit& limit = nullptr) {
  auto valid = session.Validate(req);
  if (!valid) return Unexpected(valid.error());
  return session.Perform(ctx, *valid, limit);
}

}  // namespace tolvane::testing
