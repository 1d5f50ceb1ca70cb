#pragma once
// The byte scanners under the reader and ForEachValue, 16 bytes at a time with
// SSE2 where the target has it: where a string's first quote or backslash
// lies, and where each value of a concatenation begins and ends
// (byte_scan.cpp).

#include <cstddef>

#include "internal/json/simdjson.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvane::internal::json::detail {

using simdjson::error_code;

// The offset of the first quote or backslash at p, 16 bytes at a time. p is
// just inside a key or string, which the parser has seen closed by a quote,
// and the padding after the text is readable, so reading up to 15 bytes past
// that quote is safe.
inline std::size_t quoteOrBackslash(const char* p) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (std::size_t i = 0;; i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash))));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#else
  std::size_t len = 0;
  while (p[len] != '"' && p[len] != '\\') ++len;
  return len;
#endif
}

// The scanner behind ForEachValue: the first non-blank position from pos, and
// one past the last byte of the value starting at pos. It follows brackets
// and strings only (the parser checks the rest); cut is the parser's error for
// a value that the end of the text cuts off (an open string or bracket).
std::size_t skipBlanks(const char* d, std::size_t n, std::size_t pos) noexcept;
struct ValueExtent {
  std::size_t end;
  error_code cut;
};
ValueExtent valueEnd(const char* d, std::size_t n, std::size_t pos) noexcept;

}  // namespace tolvane::internal::json::detail
