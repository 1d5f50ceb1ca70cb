// Escaping control characters and malformed UTF-8 for a terminal.

#include "tolvane/v2/terminal.hpp"

#include <fmt/format.h>

namespace tolvane {
inline namespace v2 {

std::size_t PrintableLength(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char c = p[0];
  if (c < 0x80) return c >= 0x20 && c != 0x7f ? 1 : 0;
  if (c < 0xc2 || c > 0xf4) return 0;  // a continuation byte, an overlong lead, or beyond U+10FFFF
  const std::size_t len = c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
  if (text.size() < len) return 0;
  char32_t cp = c & (0x3f >> (len - 1));
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3f);
  }
  if (len == 2 && cp <= 0x9f) return 0;  // C1
  // Overlong forms, surrogates and code points beyond U+10FFFF.
  if (len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) return 0;
  return len;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  std::size_t done = 0;  // bytes of text already in out
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {  // printable ASCII, the common case
      ++i;
      continue;
    }
    if (const std::size_t len = PrintableLength(text.substr(i)); len != 0) {
      i += len;
      continue;
    }
    out.append(text.substr(done, i - done));
    // A C1 character is the only two-byte sequence PrintableLength refuses
    // that is well-formed: 0xc2 and a continuation byte up to 0x9f.
    if (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xc0) == 0x80) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      out += fmt::format("\\x{:02x}", c);  // a C0 control, DEL or a byte that is no UTF-8
      i += 1;
    }
    done = i;
  }
  if (done == 0) return std::string(text);
  out.append(text.substr(done));
  return out;
}

}  // namespace v2
}  // namespace tolvane
