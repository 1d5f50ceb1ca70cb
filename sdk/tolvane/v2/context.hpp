#pragma once
// Cancellation and deadlines for every operation, and the clock seam that lets
// tests run multi-second waits in no time.

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include "tolvane/v2/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tolvane {
inline namespace v2 {

class Context;

// The source of time for deadlines, retry waits and polling. SystemClock() is
// the real monotonic clock; tests install a fake one on their Context.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  [[nodiscard]] virtual TimePoint Now() const = 0;
  // Blocks until `until` has come or `ctx` has ended, whichever is first.
  virtual void SleepUntil(const Context& ctx, TimePoint until) const = 0;
};

// The process-wide real clock (std::chrono::steady_clock).
[[nodiscard]] std::shared_ptr<const Clock> SystemClock();

// The errors a context ends with. Compare with Is(), not by text. Both are
// constant-initialised: valid during any unit's static initialisation.
extern const Error Canceled;          // "context canceled"
extern const Error DeadlineExceeded;  // "context deadline exceeded"

// A copyable handle to shared cancellation state: a parent, an optional
// deadline, a cancelled flag and its waiters. Safe to use from any thread.
class Context {
 public:
  using TimePoint = Clock::TimePoint;
  using Duration = std::chrono::nanoseconds;

  // The background context: never cancelled, no deadline, the system clock.
  Context();

  // Empty while the context is alive; Canceled or DeadlineExceeded (or the
  // parent's error) once it has ended.
  [[nodiscard]] Error Err() const;
  [[nodiscard]] bool Done() const { return static_cast<bool>(Err()); }
  [[nodiscard]] std::optional<TimePoint> Deadline() const;
  [[nodiscard]] const std::shared_ptr<const Clock>& GetClock() const;

  // Waits until `until` or the end of the context; returns Err() afterwards,
  // so an empty result means the full wait passed.
  Error SleepUntil(TimePoint until) const;
  Error Sleep(Duration d) const;

  // Runs `fn` once, on the cancelling thread, when the context is cancelled
  // (directly or through a parent). It is not run for a deadline that merely
  // passes: callers that wait also bound their waits by Deadline(). If the
  // context has already been cancelled, `fn` runs at once. The returned handle
  // unregisters `fn` when destroyed; after that `fn` is never running.
  class Registration;
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend class SystemClockImpl;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, TimePoint deadline);
  friend Context Background(std::shared_ptr<const Clock> clock);

  std::shared_ptr<State> state_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

 private:
  friend class Context;
  Registration(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
};

using CancelFunc = std::function<void()>;

// A context that never ends. With a clock, every context derived from it uses
// that clock for its deadline and its waits.
[[nodiscard]] Context Background(std::shared_ptr<const Clock> clock = nullptr);
// A child that ends when `cancel` is called or when the parent ends.
[[nodiscard]] std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline` (never later than the parent's).
[[nodiscard]] std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::TimePoint deadline);
// A child that also ends `timeout` from now, measured on the parent's clock.
[[nodiscard]] std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace v2
}  // namespace tolvane

#endif  // TOLVANE_CXX20
