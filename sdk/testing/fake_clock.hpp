#pragma once
// A clock for tests: time stands still until a sleep or the test moves it, and
// a sleep moves it at once, so multi-second waits take no real time.

#include "tolvane/v2/context.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvane::testing {

// Install it on the background context of a test:
//   auto clock = std::make_shared<FakeClock>();
//   Context ctx = Background(clock);
// Every deadline and wait derived from ctx then runs on fake time.
class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary point well past the clock's epoch.
  FakeClock();
  explicit FakeClock(TimePoint start);

  [[nodiscard]] TimePoint Now() const override;
  // Records the wait (until - Now()), runs the sleep hook if any, then moves
  // the time to min(until, ctx's deadline) at once. A context that has ended
  // returns at once without moving the time.
  void SleepUntil(const Context& ctx, TimePoint until) const override;

  void Set(TimePoint t);
  void Advance(std::chrono::nanoseconds d);

  // The waits asked for so far, in order.
  [[nodiscard]] std::vector<std::chrono::nanoseconds> Sleeps() const;
  // Their sum.
  [[nodiscard]] std::chrono::nanoseconds TotalSlept() const;
  void ClearSleeps();

  // Called at the start of every sleep with the sleep's index (0 for the
  // first) and the requested end, outside the clock's lock: a test can cancel
  // the context there to end a wait half-way.
  using SleepHook = std::function<void(std::size_t index, TimePoint until)>;
  void OnSleep(SleepHook hook);

 private:
  mutable std::mutex mu_;
  mutable TimePoint now_;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
  SleepHook hook_;
};

}  // namespace tolvane::testing
