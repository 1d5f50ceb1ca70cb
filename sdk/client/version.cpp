// The version of the library as built.
#include "tolvane/v2/version.hpp"

namespace tolvane {
inline namespace v2 {

std::string_view Version() noexcept { return TOLVANE_VERSION_STRING; }

}  // namespace v2
}  // namespace tolvane
