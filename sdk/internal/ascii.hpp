#pragma once
// ASCII case-insensitive comparison and lower-casing, for header names,
// schemes and hosts: what HTTP compares without regard to case.

#include <strings.h>

#include <string>
#include <string_view>

namespace tolvane::internal {

[[nodiscard]] inline bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

[[nodiscard]] inline std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tolvane::internal
