// The process-wide generator behind UniformRandom.

#include "internal/random.hpp"

#include <mutex>
#include <random>

namespace tolvane::internal {

double UniformRandom() {
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mu);
  // generate_canonical can round up to 1.0 on some implementations; 53 random
  // bits scaled by 2^-53 never does.
  return static_cast<double>(engine() >> 11) * 0x1.0p-53;
}

}  // namespace tolvane::internal
