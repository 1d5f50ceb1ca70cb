// repairText: U+FFFD for each byte that starts no valid UTF-8 sequence and
// each escaped surrogate without its other half.

#include "internal/json/utf8_repair.hpp"

#include <algorithm>
#include <cstddef>

#include "internal/json/padded_view.hpp"
#include "internal/json/utf8.hpp"

namespace tolvane::internal::json::detail {
namespace {

constexpr int hexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape \uXXXX at p (n bytes available), or -1.
int escapedUnit(const char* p, std::size_t n) noexcept {
  if (n < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int unit = 0;
  for (int i = 2; i < 6; ++i) {
    const int d = hexDigit(p[i]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

}  // namespace

bool repairText(std::string_view text, std::string& out) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
  constexpr std::string_view kEscapedReplacement = "\\ufffd";
  out.clear();
  out.reserve(text.size() + text.size() / 8 + kPadding);
  bool changed = false;
  const char* d = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(d[i]);
    if (c == '\\') {
      // A backslash only ever starts an escape (outside a string it is an
      // error either way): copy the escape whole, so \\ud800 stays as it is.
      const int unit = escapedUnit(d + i, n - i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = escapedUnit(d + i + 6, n - i - 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(d + i, 12);
          i += 12;
        } else {
          out.append(kEscapedReplacement);
          changed = true;
          i += 6;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out.append(kEscapedReplacement);
        changed = true;
        i += 6;
      } else {
        const std::size_t len = std::min<std::size_t>(2, n - i);
        out.append(d + i, len);
        i += len;
      }
      continue;
    }
    const std::size_t len = utf8Length(reinterpret_cast<const unsigned char*>(d + i), n - i);
    if (len == 0) {
      out.append(kReplacement);
      changed = true;
      ++i;
    } else {
      out.append(d + i, len);
      i += len;
    }
  }
  if (out.capacity() - out.size() < kPadding) out.reserve(out.size() + kPadding);
  return changed;
}

}  // namespace tolvane::internal::json::detail
