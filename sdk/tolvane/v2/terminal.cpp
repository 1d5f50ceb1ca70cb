// Escaping control characters and malformed UTF-8 for a terminal, and the
// edit distance behind "did you mean".

#include "tolvane/v2/terminal.hpp"

#include <fmt/format.h>

#include <algorithm>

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

namespace {

char foldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Levenshtein's distance, one row at a time.
std::size_t editDistance(std::string_view a, std::string_view b, bool ignoreCase) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const bool same = ignoreCase ? foldCase(a[i - 1]) == foldCase(b[j - 1]) : a[i - 1] == b[j - 1];
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (same ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace

std::string NearestWord(std::string_view word, const std::vector<std::string_view>& candidates, bool ignoreCase) {
  std::string_view best;
  std::size_t bestDistance = std::max<std::size_t>(2, word.size() / 3) + 1;
  for (const std::string_view c : candidates) {
    const std::size_t d = editDistance(word, c, ignoreCase);
    if (d < bestDistance) {
      bestDistance = d;
      best = c;
    }
  }
  return std::string(best);
}

}  // namespace v2
}  // namespace tolvane
