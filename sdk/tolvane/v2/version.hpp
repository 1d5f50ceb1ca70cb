#pragma once
// The version of the library a program runs with.

#include <string_view>

namespace tolvane {
inline namespace v2 {

// "MAJOR.MINOR.PATCH" of the built library (the CMake project's version).
[[nodiscard]] std::string_view Version() noexcept;

}  // namespace v2
}  // namespace tolvane
