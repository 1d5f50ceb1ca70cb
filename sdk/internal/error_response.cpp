// The APIError of a reply with an error status.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/decode.hpp"
#include "internal/http/body.hpp"
#include "tolvane/v2/types.hpp"

namespace tolvane::internal {

Error handleErrorResponse(http::Response& resp, std::string_view operation) {
  std::vector<std::string> messages{fmt::format("{} failed with status {}", operation, resp.StatusCode)};
  std::string body;
  if (resp.body) {
    // A read failure is not reported: the bytes that did arrive are the best
    // explanation of the refusal we have.
    body = http::ReadAll(*resp.body).data;
    resp.body->Close();
    messages.push_back(body);
  }
  return NewAPIError(resp.StatusCode, std::move(messages), std::move(body));
}

}  // namespace tolvane::internal
