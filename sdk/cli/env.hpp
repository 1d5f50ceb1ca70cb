#pragma once
// The environment as vexlo reads it: a variable that is not set reads as empty.

#include <cstdlib>
#include <string>

namespace vexlo {

[[nodiscard]] inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace vexlo
