// handleErrorResponse: the body of a refused call turned into an APIError,
// whose text re-encodes that body.
#include "fuzz_common.hpp"
#include "internal/decode.hpp"
#include "internal/json/simdjson.hpp"
#include "internal/types_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane;
  const std::string_view body = fuzz::AsText(data, size);
  const long status = size > 0 ? 400 + data[0] % 200 : 500;

  for (bool cutOff : {false, true}) {
    auto resp = cutOff ? fuzz::CutOffResponseOf(status, body) : fuzz::ResponseOf(status, body);
    const Error err = internal::handleErrorResponse(resp, "ShowApp");
    const APIError* api = As<APIError>(err);
    fuzz::Check(api != nullptr, "no APIError in the chain");
    fuzz::Check(api->StatusCode == status, "the status changed");
    fuzz::Check(api->Body == body, "the body bytes changed", body);
    fuzz::Check(api->Messages.size() == 2 && api->Messages[1] == body, "the body is not the second message");

    // The text is "API error: " and a JSON object that reads back.
    const std::string text = err.Message();
    fuzz::Check(text.rfind("API error: {", 0) == 0, "the text lost its prefix", text);
    APIError back(0, {});
    const Error readErr = internal::json::Unmarshal(std::string_view(text).substr(11), back);
    fuzz::Check(!readErr, "the text is not the JSON form", text);
    fuzz::Check(back.StatusCode == status && back.Messages.size() == 2, "the text lost a field", text);
    // Valid UTF-8 survives the escaping unchanged; invalid bytes become U+FFFD.
    if (simdjson::validate_utf8(body.data(), body.size())) {
      fuzz::Check(back.Messages[1] == body, "a valid body did not survive the text", text);
    }
  }
  return 0;
}
