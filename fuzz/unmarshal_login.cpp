// The login reply and the error reply objects: the record the login provider
// (auth.cpp) decodes its answer into, and APIError's own table, as a client
// of the wire form would read it.
#include "unmarshal_target.hpp"

#include "tolvane/v2/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane;
  const std::string_view text = fuzz::AsText(data, size);
  fuzz::FuzzUnmarshal<internal::LoginAnswer>(text);

  // APIError has no default constructor; decode into a zero one and make sure
  // its text (which re-encodes the decoded fields) can always be produced.
  APIError decoded(0, {});
  if (!internal::json::Unmarshal(text, decoded)) {
    const std::string message = decoded.Message();
    fuzz::Check(message.rfind("API error: {", 0) == 0, "APIError text lost its prefix", message);
    fuzz::Check(internal::json::Indent(std::string_view(message).substr(11)).has_value(),
                "APIError text is not JSON", message);
  }
  return 0;
}
