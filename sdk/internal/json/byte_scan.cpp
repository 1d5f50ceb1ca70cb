// The scanner of concatenated values: where each value ends, following
// brackets and strings only (no checking), 16 bytes at a time with SSE2.

#include "internal/json/byte_scan.hpp"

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

constexpr std::size_t kUnclosed = static_cast<std::size_t>(-1);

// One past the closing quote of the string whose content starts at i, or
// kUnclosed when the input ends first.
std::size_t stringEnd(const char* d, std::size_t n, std::size_t i) noexcept {
  while (i < n) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (i + 16 <= n) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
      const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)));
      if (mask != 0) {
        i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        break;
      }
      i += 16;
    }
#endif
    while (i < n && d[i] != '"' && d[i] != '\\') ++i;
    if (i >= n) break;
    if (d[i] == '"') return i + 1;
    i += 2;  // an escape: the next byte cannot end the string
  }
  return kUnclosed;
}

// One byte of a container outside the fast path; false when it closed the
// outermost bracket (i is then one past it).
inline bool step(const char* d, std::size_t& i, std::size_t& depth, bool& inString) noexcept {
  const char c = d[i];
  if (inString) {
    if (c == '\\') {
      i += 2;  // the escaped byte cannot end the string
      return true;
    }
    if (c == '"') inString = false;
  } else {
    switch (classOf(c)) {
      case kQuote:
        inString = true;
        break;
      case kOpen:
        ++depth;
        break;
      case kClose:
        if (--depth == 0) {
          ++i;
          return false;
        }
        break;
      default:
        break;
    }
  }
  ++i;
  return true;
}

// The end of the object or array that starts at d[pos]. Sixteen bytes at a
// time where they hold no backslash: a prefix XOR of the quote bits marks what
// lies inside strings, and only the brackets outside them are looked at.
detail::ValueExtent containerEnd(const char* d, std::size_t n, std::size_t pos) noexcept {
  std::size_t depth = 0;
  bool inString = false;
  std::size_t i = pos;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i openBrace = _mm_set1_epi8('{');
  const __m128i openBracket = _mm_set1_epi8('[');
  const __m128i closeBrace = _mm_set1_epi8('}');
  const __m128i closeBracket = _mm_set1_epi8(']');
  while (i + 16 <= n) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, backslash)) != 0) {
      // Escapes: this stretch byte by byte (an escape may carry i one past it).
      for (const std::size_t stop = i + 16; i < stop;) {
        if (!step(d, i, depth, inString)) return {i, simdjson::SUCCESS};
      }
      continue;
    }
    auto bits = [&](__m128i a, __m128i b) {
      return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, a), _mm_cmpeq_epi8(chunk, b))));
    };
    const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, quote)));
    const unsigned opens = bits(openBrace, openBracket);
    const unsigned closes = bits(closeBrace, closeBracket);
    unsigned inside = quotes;  // bit k: an odd number of quotes at or before k
    inside ^= inside << 1;
    inside ^= inside << 2;
    inside ^= inside << 4;
    inside ^= inside << 8;
    if (inString) inside = ~inside;
    inside &= 0xFFFFu;
    for (unsigned brackets = (opens | closes) & ~inside; brackets != 0; brackets &= brackets - 1) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(brackets));
      if ((opens >> bit) & 1u) {
        ++depth;
      } else if (--depth == 0) {
        return {i + bit + 1, simdjson::SUCCESS};
      }
    }
    inString = (inside >> 15) & 1u;
    i += 16;
  }
#endif
  while (i < n) {
    if (!step(d, i, depth, inString)) return {i, simdjson::SUCCESS};
  }
  // Left open: no valid value ends here.
  return {n, inString ? simdjson::UNCLOSED_STRING : simdjson::INCOMPLETE_ARRAY_OR_OBJECT};
}

}  // namespace

namespace detail {

ValueExtent valueEnd(const char* d, std::size_t n, std::size_t pos) noexcept {
  switch (classOf(d[pos])) {
    case kQuote: {
      const std::size_t end = stringEnd(d, n, pos + 1);
      if (end == kUnclosed) return {n, simdjson::UNCLOSED_STRING};
      return {end, simdjson::SUCCESS};
    }
    case kOpen:
      return containerEnd(d, n, pos);
    case kClose:
    case kPunct:
      return {pos + 1, simdjson::SUCCESS};  // stray: the check describes it
    default: {
      // A number or literal runs to the next blank or structural byte.
      std::size_t i = pos + 1;
      while (i < n && classOf(d[i]) == kOther) ++i;
      return {i, simdjson::SUCCESS};
    }
  }
}

std::size_t skipBlanks(const char* d, std::size_t n, std::size_t i) noexcept {
  while (i < n && classOf(d[i]) == kBlank) ++i;
  return i;
}

}  // namespace detail

}  // namespace tolvane::internal::json
