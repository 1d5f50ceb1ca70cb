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

// Appends s to out in lower case.
inline void appendLowerASCII(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  out.append(s);
  for (auto it = out.begin() + static_cast<std::ptrdiff_t>(at); it != out.end(); ++it) {
    if (*it >= 'A' && *it <= 'Z') *it = static_cast<char>(*it - 'A' + 'a');
  }
}

}  // namespace tolvane::internal
