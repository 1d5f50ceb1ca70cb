// ForEachValue: a scanner finds where each value of a concatenation ends
// (brackets and strings only, no checking), then the parser checks that slice
// in full before the callback sees it. A value cut off by the end of the input
// is a slice that runs to the end and fails the check, so it is never dropped.

#include "internal/json/json.hpp"
#include "internal/json/reader.hpp"

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvane::internal::json {
namespace {

enum : std::uint8_t { kOther, kOpen, kClose, kQuote, kBlank, kPunct };

constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> t{};
  t['{'] = t['['] = kOpen;
  t['}'] = t[']'] = kClose;
  t['"'] = kQuote;
  t[' '] = t['\t'] = t['\n'] = t['\r'] = kBlank;
  t[','] = t[':'] = kPunct;
  return t;
}();

inline std::uint8_t classOf(char c) noexcept { return kClass[static_cast<unsigned char>(c)]; }

// One past the closing quote of the string whose content starts at i, or n
// when the input ends first.
std::size_t stringEnd(const char* d, std::size_t n, std::size_t i) noexcept {
  while (i < n) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (i + 16 <= n) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
      const int mask =
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)));
      if (mask != 0) {
        i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        break;
      }
      i += 16;
    }
#endif
    while (i < n && d[i] != '"' && d[i] != '\\') ++i;
    if (i >= n) return n;
    if (d[i] == '"') return i + 1;
    i += 2;  // an escape: the next byte cannot end the string
  }
  return n;
}

// One past the last byte of the value that starts at d[pos] (not a blank).
std::size_t valueEnd(const char* d, std::size_t n, std::size_t pos) noexcept {
  switch (classOf(d[pos])) {
    case kQuote:
      return stringEnd(d, n, pos + 1);
    case kOpen: {
      std::size_t depth = 0;
      std::size_t i = pos;
      while (i < n) {
        switch (classOf(d[i])) {
          case kOpen:
            ++depth;
            ++i;
            break;
          case kClose:
            ++i;
            if (--depth == 0) return i;
            break;
          case kQuote:
            i = stringEnd(d, n, i + 1);
            break;
          default:
            ++i;
        }
      }
      return n;
    }
    case kClose:
    case kPunct:
      return pos + 1;  // stray: the check describes it
    default: {
      // A number or literal runs to the next blank or structural byte.
      std::size_t i = pos + 1;
      while (i < n && classOf(d[i]) == kOther) ++i;
      return i;
    }
  }
}

std::size_t skipBlanks(const char* d, std::size_t n, std::size_t i) noexcept {
  while (i < n && classOf(d[i]) == kBlank) ++i;
  return i;
}

}  // namespace

Error ForEachValue(std::string_view data, const std::function<Error(std::string_view)>& fn) {
  const char* d = data.data();
  const std::size_t n = data.size();
  for (std::size_t pos = skipBlanks(d, n, 0); pos < n; pos = skipBlanks(d, n, pos)) {
    const std::size_t end = valueEnd(d, n, pos);
    const std::string_view value(d + pos, end - pos);
    // The check works on a padded copy; fn gets the caller's bytes.
    if (auto e = detail::validate(value)) return detail::invalidJSON(e);
    if (Error err = fn(value)) return err;
    pos = end;
  }
  return {};
}

Error ForEachValue(PaddedView data, const std::function<Error(PaddedView)>& fn) {
  if (!data.Padded()) {
    return ForEachValue(data.View(), [&](std::string_view value) { return fn(data.Sub(value)); });
  }
  const char* d = data.data();
  const std::size_t n = data.size();
  for (std::size_t pos = skipBlanks(d, n, 0); pos < n; pos = skipBlanks(d, n, pos)) {
    const std::size_t end = valueEnd(d, n, pos);
    const PaddedView value(d + pos, end - pos, data.capacity() - pos);
    if (auto e = detail::validate(value.data(), value.size(), value.capacity())) return detail::invalidJSON(e);
    if (Error err = fn(value)) return err;
    pos = end;
  }
  return {};
}

}  // namespace tolvane::internal::json
