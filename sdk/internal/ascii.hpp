#pragma once
// ASCII case-insensitive comparison, for header names, schemes and hosts:
// what HTTP compares without regard to case.

#include <strings.h>

#include <string_view>

namespace tolvane::internal {

[[nodiscard]] inline bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tolvane::internal
