// The fake clock: its time, the sleeps it records, and the hook run at the
// start of each sleep.

#include "testing/fake_clock.hpp"

#include <algorithm>
#include <numeric>

namespace tolvane::testing {

FakeClock::FakeClock() : FakeClock(TimePoint(std::chrono::hours(1000))) {}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

Clock::TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::SleepUntil(const Context& ctx, TimePoint until) const {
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

void FakeClock::Set(TimePoint t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

std::vector<std::chrono::nanoseconds> FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

std::chrono::nanoseconds FakeClock::TotalSlept() const {
  std::lock_guard lock(mu_);
  return std::accumulate(sleeps_.begin(), sleeps_.end(), std::chrono::nanoseconds::zero());
}

void FakeClock::ClearSleeps() {
  std::lock_guard lock(mu_);
  sleeps_.clear();
}

void FakeClock::OnSleep(SleepHook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

}  // namespace tolvane::testing
