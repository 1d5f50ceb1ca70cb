// The retry test and the back-off, with fixed random numbers.

#include "internal/http/transport.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tolvane::internal::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Only the status list is set here; the other fields keep RetryOptions' own defaults. The cases
// below work out with a first delay of 1 s, a multiplier of 2 and a cap of 30 s.
RetryOptions defaults() {
  RetryOptions o;
  o.RetryableHTTPStatusCodes = {408, 429, 500, 502, 503, 504};
  return o;
}

TEST(BackoffTest, WaitsBeforeJitter) {
  RetryOptions half = defaults();
  // 1.5 cubed is 3.375, cut to 3, so attempt 3 waits 300 ms and not 337.5 ms.
  half.Multiplier = 1.5;
  half.InitialDelay = 100ms;
  RetryOptions inverted = defaults();
  // The cap holds even at attempt 0: the first delay of 5 s is cut to 2 s.
  inverted.InitialDelay = 5s;
  inverted.MaxDelay = 2s;
  RetryOptions flat = defaults();
  flat.Multiplier = 1.0;
  struct Case {
    const char* name;
    RetryOptions opts;
    std::int64_t attempt;
    nanoseconds want;
  } cases[] = {
      {"defaults 0", defaults(), 0, 1s},
      {"defaults 1", defaults(), 1, 2s},
      {"defaults 2", defaults(), 2, 4s},
      {"defaults capped", defaults(), 5, 30s},  // 32 s
      // The power is truncated before it multiplies: factors 1, 1, 2, 3.
      {"1.5 0", half, 0, 100ms},
      {"1.5 1", half, 1, 100ms},
      {"1.5 2", half, 2, 200ms},
      {"1.5 3", half, 3, 300ms},
      {"MaxDelay below InitialDelay 0", inverted, 0, 2s},
      {"MaxDelay below InitialDelay 3", inverted, 3, 2s},
      {"multiplier 1", flat, 7, 1s},
      // Products beyond the range of nanoseconds clamp to MaxDelay instead of wrapping.
      {"factor 2^62 overflows the product", defaults(), 62, 30s},
      {"factor beyond int64", defaults(), 64, 30s},
      {"factor infinite", defaults(), 5000, 30s},
  };
  // A random share of 0.0 leaves no jitter, so the waits can be compared exactly.
  for (const auto& c : cases) {
    EXPECT_EQ(Backoff(c.opts, c.attempt, 0.0), c.want) << c.name;
  }
}

TEST(BackoffTest, JitterIsATenthOfTheRandomShareAddedAfterTheCap) {
  // 1 s × 0.123456789 × 0.1 = 12 345 678.9 ns, truncated.
  EXPECT_EQ(Backoff(defaults(), 0, 0.123456789), 1s + 12'345'678ns);
  EXPECT_EQ(Backoff(defaults(), 1, 0.5), 2s + 100ms);
  // Added after the cap: a wait may exceed MaxDelay by up to a tenth.
  EXPECT_EQ(Backoff(defaults(), 10, 0.5), 30s + 1500ms);
  RetryOptions inverted = defaults();
  inverted.InitialDelay = 5s;
  inverted.MaxDelay = 2s;
  // With a 2 s cap the jitter stays below 200 ms as long as the share is below 1: 0.999999999
  // gives 199 999 999 ns, just short of the bound.
  for (double r : {0.0, 0.25, 0.999999999}) {
    for (std::int64_t attempt : {0, 1, 4}) {
      nanoseconds w = Backoff(inverted, attempt, r);
      EXPECT_GE(w, 2s);
      EXPECT_LT(w, 2200ms);
    }
  }
}

TEST(BackoffTest, SumWithJitterSaturatesAtTheLargestDuration) {
  RetryOptions o = defaults();
  // With the cap at the largest duration, attempt 70 already yields that value, so adding jitter
  // on top would overflow unless the sum saturates too.
  o.MaxDelay = nanoseconds::max();
  EXPECT_EQ(Backoff(o, 70, 0.9), nanoseconds::max());
  // The largest count is 2^63 - 1, so this delay is 2^62 ns. Doubling it gives 2^63, one more than
  // fits: the smallest overflow of the product.
  o.InitialDelay = nanoseconds::max() / 2 + 1ns;
  EXPECT_EQ(Backoff(o, 1, 0.0), nanoseconds::max());
}

TEST(ShouldRetryTest, TransportErrorsAndConfiguredStatusesOnly) {
  RetryOptions o = defaults();
  EXPECT_TRUE(ShouldRetry(o, nullptr, NewError("Recv failure: Connection reset by peer")));
  EXPECT_TRUE(ShouldRetry(o, nullptr, Canceled));  // the context is not consulted
  for (int status : {408, 429, 500, 502, 503, 504}) {
    Response resp;
    resp.StatusCode = status;
    EXPECT_TRUE(ShouldRetry(o, &resp, {})) << status;
  }
  // 501 and 505 show that the list decides, not the 5xx class.
  for (int status : {200, 201, 301, 400, 401, 404, 409, 501, 505}) {
    Response resp;
    resp.StatusCode = status;
    EXPECT_FALSE(ShouldRetry(o, &resp, {})) << status;
  }
  Response busy;
  busy.StatusCode = 503;
  // With an empty list even a 503 is final; there is no built-in set to fall back on.
  o.RetryableHTTPStatusCodes.clear();
  EXPECT_FALSE(ShouldRetry(o, &busy, {}));
}

}  // namespace
}  // namespace tolvane::internal::http
