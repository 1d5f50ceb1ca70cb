// The APIError of a reply with an error status, read from the reply or from
// the bytes of its body that were already read; the error of an operation
// that ran out of memory.

#include <fmt/format.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "internal/decode.hpp"
#include "internal/http/body.hpp"
#include "tolvane/v2/types.hpp"

namespace tolvane::internal {
namespace {

// Made before any code runs: no allocation needed when memory is short.
constinit const PermanentError kOutOfMemory{"out of memory"};

}  // namespace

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

Error outOfMemory(std::string_view operation) noexcept {
  try {
    return Wrapf(Error(kOutOfMemory), "{} failed", operation);
  } catch (const std::bad_alloc&) {
    return Error(kOutOfMemory);
  }
}

}  // namespace tolvane::internal
