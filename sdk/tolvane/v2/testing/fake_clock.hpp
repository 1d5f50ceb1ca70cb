#pragma once
// A clock for tests: time stands still until a sleep or the test moves it, and
// a sleep moves it at once, so multi-second waits take no real time. Installed
// with the "testing" component; header-only, it needs no GoogleMock.

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include "tolvane/v2/context.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <numeric>
#include <utility>
#include <vector>

namespace tolvane::testing {

// Install it on the background context of a test:
//   auto clock = std::make_shared<tolvane::testing::FakeClock>();
//   tolvane::Context ctx = tolvane::Background(clock);
// Every deadline and wait derived from ctx then runs on fake time: the
// retries' back-off, WaitForAppInstance's polls, WithTimeout's deadlines.
class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary point well past the clock's epoch.
  FakeClock() : FakeClock(TimePoint(std::chrono::hours(1000))) {}
  explicit FakeClock(TimePoint start) : now_(start) {}

  [[nodiscard]] TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  // Records the wait (until - Now()), runs the sleep hook if any, then moves
  // the time to min(until, ctx's deadline) at once. A context that has ended
  // returns at once without moving the time.
  void SleepUntil(const Context& ctx, TimePoint until) const override {
    SleepHook hook;
    std::size_t index = 0;
    {
      std::lock_guard lock(mu_);
      index = sleeps_.size();
      sleeps_.push_back(until - now_);
      hook = hook_;
    }
    if (hook) hook(index, until);
    if (ctx.Done()) return;
    if (auto deadline = ctx.Deadline()) until = std::min(until, *deadline);
    std::lock_guard lock(mu_);
    // Never backwards: another thread may have moved the time on meanwhile.
    now_ = std::max(now_, until);
  }

  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

  // The waits asked for so far, in order.
  [[nodiscard]] std::vector<std::chrono::nanoseconds> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // Their sum.
  [[nodiscard]] std::chrono::nanoseconds TotalSlept() const {
    std::lock_guard lock(mu_);
    return std::accumulate(sleeps_.begin(), sleeps_.end(), std::chrono::nanoseconds::zero());
  }
  void ClearSleeps() {
    std::lock_guard lock(mu_);
    sleeps_.clear();
  }

  // Called at the start of every sleep with the sleep's index (0 for the
  // first) and the requested end, outside the clock's lock: a test can cancel
  // the context there to end a wait half-way.
  using SleepHook = std::function<void(std::size_t index, TimePoint until)>;
  void OnSleep(SleepHook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

 private:
  mutable std::mutex mu_;
  mutable TimePoint now_;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
  SleepHook hook_;
};

}  // namespace tolvane::testing

#endif  // TOLVANE_CXX20
