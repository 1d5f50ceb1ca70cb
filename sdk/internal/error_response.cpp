// The APIError of a reply with an error status, read from the reply or from
// the bytes of its body that were already read.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/decode.hpp"
#include "internal/http/body.hpp"
#include "tolvane/v2/types.hpp"

namespace tolvane::internal {

Error handleErrorResponse(http::Response& resp, std::string_view operation) {
  if (!resp.body) {
    return NewAPIError(resp.StatusCode, {fmt::format("{} failed with status {}", operation, resp.StatusCode)});
  }
  // A read failure is not reported: the bytes that did arrive are the best
  // explanation of the refusal we have.
  std::string body = http::ReadAll(*resp.body).data;
  resp.body->Close();
  return statusError(operation, resp.StatusCode, std::move(body));
}

Error statusError(std::string_view operation, long status, std::string body) {
  std::vector<std::string> messages{fmt::format("{} failed with status {}", operation, status), body};
  return NewAPIError(status, std::move(messages), std::move(body));
}

}  // namespace tolvane::internal
