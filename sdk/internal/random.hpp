#pragma once

namespace tolvane::internal {

// A uniform pseudo-random number in [0, 1) from one process-wide generator,
// safe for concurrent use.
[[nodiscard]] double UniformRandom();

}  // namespace tolvane::internal
