// The back-off of the attempt loop.

#include "internal/http/retry_loop.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvane::internal::http {

std::chrono::nanoseconds Backoff(const RetryOptions& opts, std::int64_t attemptNum, double random) {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  constexpr Rep kMin = std::numeric_limits<Rep>::min();
  constexpr double kTwo63 = 9223372036854775808.0;

  // The power is truncated to a whole factor before it multiplies the delay.
  double mult = std::trunc(std::pow(opts.Multiplier, static_cast<double>(attemptNum)));
  Rep factor = 0;  // a NaN power (a negative multiplier's root, say) waits nothing
  if (mult >= kTwo63) {
    factor = kMax;
  } else if (mult <= -kTwo63) {
    factor = kMin;
  } else if (!std::isnan(mult)) {
    factor = static_cast<Rep>(mult);
  }
  // A product beyond the range of nanoseconds is clamped rather than wrapped,
  // so a large attempt number still waits MaxDelay.
  Rep sleep = 0;
  const Rep initial = opts.InitialDelay.count();
  if (__builtin_mul_overflow(initial, factor, &sleep)) sleep = (initial < 0) != (factor < 0) ? kMin : kMax;
  sleep = std::min(sleep, opts.MaxDelay.count());

  // The jitter comes after the cap, so a wait may exceed MaxDelay by a tenth.
  auto jitter = static_cast<Rep>(std::trunc(static_cast<double>(sleep) * random * 0.1));
  Rep wait = 0;
  if (__builtin_add_overflow(sleep, jitter, &wait)) wait = jitter > 0 ? kMax : kMin;
  return std::chrono::nanoseconds(wait);
}

}  // namespace tolvane::internal::http
