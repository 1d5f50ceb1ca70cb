// Token and header value checks; a value is looked at a word at a time.

#include "internal/http/header_check.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace tolvane::internal::http {

namespace {

// No control characters but the tab. Every value of every request is checked,
// so eight bytes are looked at together: only a word that holds a byte below
// 0x20 or a DEL is gone through byte by byte (its byte below 0x20 may be a
// tab).
bool isHeaderValue(std::string_view s) {
  // A plain loop rather than std::all_of, whose unrolled form is not inlined.
  auto allAllowed = [](const char* b, const char* e) {
    for (; b != e; ++b) {
      if ((static_cast<unsigned char>(*b) < 0x20 && *b != '\t') || *b == 0x7f) return false;
    }
    return true;
  };
  constexpr std::uint64_t kOnes = 0x0101010101010101U;
  constexpr std::uint64_t kHighBits = 0x8080808080808080U;
  const char* p = s.data();
  const char* const end = p + s.size();
  for (; end - p >= 8; p += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    // A byte's high bit stays set when it is below 0x20 or is 0x7f, in one
    // byte of the word at least; bytes of 0x80 and more never set it.
    const std::uint64_t suspect = ((w - 0x20 * kOnes) | ((w ^ (0x7f * kOnes)) - kOnes)) & ~w & kHighBits;
    if (suspect != 0 && !allAllowed(p, p + 8)) return false;
  }
  return allAllowed(p, end);
}

}  // namespace

bool IsToken(std::string_view s) {
  // A table: every header name of every request is checked.
  static constexpr auto kToken = [] {
    std::array<bool, 256> t{};
    for (unsigned char c = 0; c < 128; ++c) {
      t[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return kToken[c]; });
}

Error CheckHeaders(const Request& req) {
  for (const auto& [name, value] : req.Header) {
    if (!IsToken(name)) [[unlikely]] return Errorf("invalid header field name \"{}\"", name);
    if (!isHeaderValue(value)) [[unlikely]] return Errorf("invalid header field value for \"{}\"", name);
  }
  return {};
}

}  // namespace tolvane::internal::http
