// Indent: the text is checked in full first, so the re-indenting pass below
// only has to tell strings, brackets and separators apart.

#include "internal/json/indent.hpp"
#include "internal/json/validate.hpp"

namespace tolvane::internal::json {
namespace {

// Re-indents JSON in one pass over its bytes, with a depth counter as the only nesting state.
// Indent returns the validator's error before writing anything; after that the loop drops blanks
// outside strings, and newline starts each output line at the current depth.
constexpr bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

}  // namespace

Result<std::string> Indent(std::string_view json) {
  if (auto e = detail::validate(json)) return Unexpected(detail::invalidJSON(e));

  std::string out;
  out.reserve(json.size() + json.size() / 2);
  int depth = 0;
  const std::size_t n = json.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = json[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"': {
        // Copied as it stands, escapes included.
        const std::size_t start = i;
        // Validated text closes every string, so no bounds check is needed. Skipping the byte
        // after a backslash keeps the \" in "a\"b" from ending the copy.
        for (++i; json[i] != '"'; ++i) {
          if (json[i] == '\\') ++i;
        }
        out.append(json.substr(start, i + 1 - start));
        break;
      }
      case '{':
      case '[': {
        // Looks past blanks so "[ ]" becomes "[]", leaving depth untouched.
        std::size_t j = i + 1;
        while (j < n && isBlank(json[j])) ++j;
        if (j < n && (json[j] == '}' || json[j] == ']')) {
          out.push_back(c);
          out.push_back(json[j]);
          i = j;
          break;
        }
        out.push_back(c);
        newline(out, ++depth);
        break;
      }
      case '}':
      case ']':
        // Depth drops first, so the closing bracket aligns with the line that opened it.
        newline(out, --depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline(out, depth);
        break;
      case ':':
        out.append(": ");
        break;
      default:
        // Numbers and literals pass through bytewise, so 1e400 stays as written.
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace tolvane::internal::json
