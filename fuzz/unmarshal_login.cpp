// The login reply and the error reply objects. The login's reader lives inside
// the provider (auth.cpp) and cannot be called alone, so this target decodes
// into a record with the same field table, as the provider does; APIError's
// own table is decoded too, as a client of the wire form would read it.
#include "unmarshal_target.hpp"

#include "tolvane/v2/types.hpp"

namespace tolvane::fuzz {
namespace {

// Keep in step with loginResponse in sdk/client/auth.cpp.
struct LoginReply {
  std::string Token;
  bool operator==(const LoginReply&) const = default;
};

}  // namespace
}  // namespace tolvane::fuzz

template <>
struct tolvane::internal::json::Fields<tolvane::fuzz::LoginReply> {
  static constexpr auto value = std::make_tuple(Field("token", &tolvane::fuzz::LoginReply::Token));
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane;
  const std::string_view text = fuzz::AsText(data, size);
  fuzz::FuzzUnmarshal<fuzz::LoginReply>(text);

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
