#pragma once
// ASCII case-insensitive comparison and lower-casing, for header names,
// schemes and hosts: what HTTP compares without regard to case.

#include <strings.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::internal {

[[nodiscard]] inline bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// s without the blanks HTTP allows around a header's name and value, nor a
// trailing line break.
[[nodiscard]] inline std::string_view trimHeaderSpace(std::string_view s) {
  const char* b = s.data();
  const char* e = b + s.size();
  while (b != e && (*b == ' ' || *b == '\t')) ++b;
  while (e != b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r' || e[-1] == '\n')) --e;
  return {b, static_cast<std::size_t>(e - b)};
}

// Appends s to out in lower case.
inline void appendLowerASCII(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  out.append(s);
  for (auto it = out.begin() + static_cast<std::ptrdiff_t>(at); it != out.end(); ++it) {
    if (*it >= 'A' && *it <= 'Z') *it = static_cast<char>(*it - 'A' + 'a');
  }
}

}  // namespace tolvane::internal
