#pragma once
// The nearest of the known words to a mistyped one, for "did you mean ...?".

#include <string>
#include <string_view>
#include <vector>

namespace vexlo {

// The candidate closest to word by edit distance, or "" when none is close
// enough to be a likely typo.
[[nodiscard]] std::string Nearest(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace vexlo
