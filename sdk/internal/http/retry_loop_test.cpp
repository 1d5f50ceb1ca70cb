// The attempt loop over scripted attempts on a fake clock, and its pure
// pieces: the retry test and the back-off, with fixed random numbers.

#include "internal/http/retry_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "tolvane/v2/testing/fake_clock.hpp"
#include "testing/matchers.hpp"

namespace tolvane::internal::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

RetryOptions defaults() {
  RetryOptions o;
  o.RetryableHTTPStatusCodes = {408, 429, 500, 502, 503, 504};
  return o;
}

TEST(BackoffTest, WaitsBeforeJitter) {
  RetryOptions half = defaults();
  half.Multiplier = 1.5;
  half.InitialDelay = 100ms;
  RetryOptions inverted = defaults();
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
  o.MaxDelay = nanoseconds::max();
  EXPECT_EQ(Backoff(o, 70, 0.9), nanoseconds::max());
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
  for (int status : {200, 201, 301, 400, 401, 404, 409, 501, 505}) {
    Response resp;
    resp.StatusCode = status;
    EXPECT_FALSE(ShouldRetry(o, &resp, {})) << status;
  }
  Response busy;
  busy.StatusCode = 503;
  o.RetryableHTTPStatusCodes.clear();
  EXPECT_FALSE(ShouldRetry(o, &busy, {}));
}

// Attempts that answer with the given statuses in turn, 0 for a transport
// error; the loop's verdicts and the fake clock's waits are what it did.
struct LoopRun {
  RetryEnd End;
  std::vector<AttemptVerdict> Verdicts;
  std::vector<nanoseconds> Waits;
};
LoopRun runLoop(const RetryOptions& opts, const std::vector<long>& statuses, const Context& ctx,
            const std::shared_ptr<tolvane::testing::FakeClock>& clock) {
  LoopRun run;
  auto attempt = [&](std::int64_t n) -> Result<Response> {
    EXPECT_EQ(n, static_cast<std::int64_t>(run.Verdicts.size()));
    const long status = statuses.at(static_cast<std::size_t>(n));
    if (status == 0) return Unexpected(NewError("Recv failure: Connection reset by peer"));
    Response resp;
    resp.StatusCode = status;
    return resp;
  };
  auto seen = [&](Result<Response>&, const AttemptVerdict& v) { run.Verdicts.push_back(v); };
  run.End = RetryLoop(opts, ctx, attempt, seen);
  run.Waits = clock->Sleeps();
  return run;
}

TEST(RetryLoopTest, RetriesWhatShouldRetryWithTheBackoffBetween) {
  struct Case {
    const char* Name;
    std::int64_t MaxRetries;
    std::vector<long> Statuses;
    long WantStatus;  // of the last result; 0: a transport error
    bool WantExhausted;
  } cases[] = {
      {"success after retries", 3, {503, 0, 200}, 200, false},
      {"an answer that is not retried", 3, {0, 404}, 404, false},
      {"retries run out on a status", 3, {503, 503, 503, 503}, 503, true},
      {"retries run out on transport errors", 2, {0, 0, 0}, 0, true},
      {"no retries at all", 0, {503}, 503, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RetryOptions opts = defaults();
    opts.MaxRetries = c.MaxRetries;
    auto clock = std::make_shared<tolvane::testing::FakeClock>();
    LoopRun run = runLoop(opts, c.Statuses, Background(clock), clock);
    const auto attempts = static_cast<std::int64_t>(c.Statuses.size());
    EXPECT_EQ(run.End.Attempts, attempts);
    EXPECT_EQ(run.End.Exhausted, c.WantExhausted);
    EXPECT_EQ(run.End.Last ? run.End.Last->StatusCode : 0, c.WantStatus);
    ASSERT_EQ(run.Verdicts.size(), c.Statuses.size());
    // Each retried attempt was told its wait, and the loop waited it.
    ASSERT_EQ(run.Waits.size(), c.Statuses.size() - 1);
    for (std::size_t i = 0; i < run.Verdicts.size(); ++i) {
      const AttemptVerdict& v = run.Verdicts[i];
      EXPECT_EQ(v.Attempt, static_cast<std::int64_t>(i) + 1);
      const bool last = i + 1 == run.Verdicts.size();
      EXPECT_EQ(v.Retryable, !last || c.WantExhausted);
      ASSERT_EQ(v.Wait.has_value(), !last);
      if (!last) {
        EXPECT_EQ(*v.Wait, run.Waits[i]);
        EXPECT_GE(*v.Wait, Backoff(opts, static_cast<std::int64_t>(i), 0.0));
        EXPECT_LT(*v.Wait, Backoff(opts, static_cast<std::int64_t>(i), 1.0));
      }
    }
  }
}

// The context ends the loop with its own error: a failed attempt it ended is
// not retried, and a wait it cuts short makes no further attempt.
TEST(RetryLoopTest, AnEndedContextEndsTheLoopWithItsError) {
  auto clock = std::make_shared<tolvane::testing::FakeClock>();
  auto [ended, cancel] = WithCancel(Background(clock));
  cancel();
  LoopRun run = runLoop(defaults(), {0}, ended, clock);
  EXPECT_THAT(run.End.Last, tolvane::testing::IsError(Canceled));
  EXPECT_EQ(run.End.Attempts, 1);
  EXPECT_FALSE(run.End.Exhausted);
  ASSERT_EQ(run.Verdicts.size(), 1u);
  EXPECT_TRUE(run.Verdicts[0].Retryable);
  EXPECT_FALSE(run.Verdicts[0].Wait.has_value());
  EXPECT_TRUE(run.Waits.empty());

  auto [waiting, stop] = WithCancel(Background(clock));
  clock->OnSleep([stop = stop](std::size_t, Clock::TimePoint) { stop(); });
  run = runLoop(defaults(), {503, 200}, waiting, clock);
  clock->OnSleep(nullptr);
  EXPECT_THAT(run.End.Last, tolvane::testing::IsError(Canceled));
  EXPECT_EQ(run.End.Attempts, 1);
  EXPECT_EQ(run.Verdicts.size(), 1u);
}

}  // namespace
}  // namespace tolvane::internal::http
