// The library's version, set by the build.

#include "tolvane/v2/version.hpp"

#ifndef TOLVANE_VERSION_STRING
#error "the build defines TOLVANE_VERSION_STRING"
#endif

namespace tolvane {
inline namespace v2 {

std::string_view Version() noexcept { return TOLVANE_VERSION_STRING; }

}  // namespace v2
}  // namespace tolvane
