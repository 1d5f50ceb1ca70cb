// APIError's constructor and text, and the envelope templates instantiated
// once, here, for App, AppInstance and Cloudlet. They sit on the JSON writer
// (the text is the error's JSON form), below the decoders that make APIErrors.

#include "tolvane/v2/types.hpp"

#include "internal/json/writer.hpp"
#include "internal/types_json.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace tolvane {
inline namespace v2 {

APIError::APIError(std::int64_t statusCode, std::vector<std::string> messages, std::string body, std::string code)
    : StatusCode(statusCode), Code(std::move(code)), Messages(std::move(messages)), Body(std::move(body)) {}

std::string APIError::Message() const {
  auto text = internal::json::Marshal(*this);
  // Only a NaN or infinite float can fail to encode, and this record has none;
  // the branch keeps the text meaningful should that ever change.
  if (!text) return fmt::format("API error: {}", text.error().Message());
  return "API error: " + *text;
}

tolvane::Error NewAPIError(std::int64_t statusCode, std::vector<std::string> messages, std::string body) {
  return tolvane::Error(std::make_shared<const APIError>(statusCode, std::move(messages), std::move(body)));
}

template struct Responses<App>;
template struct Responses<AppInstance>;
template struct Responses<Cloudlet>;

}  // namespace v2
}  // namespace tolvane
