#pragma once
// The one source of random numbers, for the jitter of the retry back-off; the
// back-off takes the number as an argument, so tests pass fixed ones.

namespace tolvane::internal {

// A uniform pseudo-random number in [0, 1) from one process-wide generator,
// safe for concurrent use.
[[nodiscard]] double UniformRandom();

}  // namespace tolvane::internal
