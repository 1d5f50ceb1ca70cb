// json::Indent, as the transport logs request bodies: it may only change the
// whitespace between tokens, and indenting twice changes nothing more.
#include "fuzz_common.hpp"

namespace {

// The text without the whitespace outside strings.
std::string squeeze(std::string_view s) {
  std::string out;
  bool inString = false, escaped = false;
  for (char c : s) {
    if (inString) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane;
  const std::string_view text = fuzz::AsText(data, size);
  auto once = internal::json::Indent(text);
  if (!once) {
    fuzz::Check(!once.error().Message().empty(), "an empty error message");
    return 0;
  }
  fuzz::Check(squeeze(*once) == squeeze(text), "indenting changed more than whitespace", *once);
  auto twice = internal::json::Indent(*once);
  fuzz::Check(twice.has_value(), "indented text does not indent again", *once);
  fuzz::Check(*twice == *once, "indenting is not idempotent", *once);
  return 0;
}
