// The instance waiter: its ticker, the reading of states and the wait loop;
// and ClientInterface::WaitForAppInstance, the one operation of the interface
// with an implementation of its own, which runs that loop.

#include "tolvane/v2/waiter.hpp"

#include "tolvane/v2/duration.hpp"

#include <cctype>
#include <utility>

namespace tolvane {
inline namespace v2 {

namespace {

// A periodic ticker on a clock that keeps at most one tick pending: after a
// slow poll the next poll follows at once, and the ticks missed meanwhile are
// dropped rather than piled up.
class Ticker {
 public:
  Ticker(const Clock& clock, std::chrono::nanoseconds period)
      : clock_(clock), period_(period), start_(clock.Now()), next_(start_ + period) {}

  // Waits for the next tick; returns ctx's error when ctx ends first.
  Error Wait(const Context& ctx) {
    if (auto err = ctx.SleepUntil(next_)) return err;
    const auto periods = (clock_.Now() - start_) / period_;
    next_ = start_ + period_ * (periods + 1);
    return {};
  }

  [[nodiscard]] std::chrono::nanoseconds Elapsed() const { return clock_.Now() - start_; }

 private:
  const Clock& clock_;
  std::chrono::nanoseconds period_;
  Clock::TimePoint start_;
  Clock::TimePoint next_;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

bool endsWait(FailedPoll policy, const Error& err) {
  switch (policy) {
    case FailedPoll::kRetry:
      return false;
    case FailedPoll::kEnd:
      return true;
    case FailedPoll::kEndIfNotFound:
      return IsNotFound(err);
  }
  return true;
}

}  // namespace

InstanceState ClassifyInstanceState(std::string_view state) {
  const std::string s = lower(state);
  if (s.empty() || s == "creating" || s == "create requested") return InstanceState::kCreating;
  if (s == "ready" || s == "running") return InstanceState::kReady;
  if (s == "error" || s == "failed" || s.find("error") != std::string::npos) return InstanceState::kFailed;
  return InstanceState::kUnknown;
}

std::string_view InstanceStateName(InstanceState state) {
  switch (state) {
    case InstanceState::kCreating:
      return "creating";
    case InstanceState::kReady:
      return "ready";
    case InstanceState::kFailed:
      return "failed";
    case InstanceState::kUnknown:
      break;
  }
  return "unknown";
}

WaitError::WaitError(Reason reason, std::string state, std::int64_t polls, std::chrono::nanoseconds timeout)
    : Why(reason), State(std::move(state)), Polls(polls), Timeout(timeout) {}

std::string WaitError::Message() const {
  if (Why == Reason::kFailureState) return "instance entered error state: " + State;
  return "timeout waiting for instance to be ready after " + FormatDuration(Timeout);
}

Result<AppInstance> WaitForAppInstance(const Context& ctx, const ClientInterface& c, const AppInstanceKey& appInstKey,
                                       const AppKey& appKey, const std::string& region, const WaitOptions& opts) {
  if (opts.Interval <= std::chrono::nanoseconds::zero()) {
    return Unexpected(Errorf("wait interval must be positive, not {}", FormatDuration(opts.Interval)));
  }
  // The deadline is set before the ticker starts; both are released on every
  // way out (the ticker holds nothing beyond this frame).
  auto [timeoutCtx, cancel] = WithTimeout(ctx, opts.Timeout);
  struct Release {
    CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{cancel};
  Ticker ticker(*timeoutCtx.GetClock(), opts.Interval);

  std::int64_t polls = 0;
  std::string lastState;
  // The caller's own end wins over the wait's timeout.
  auto ended = [&]() -> Error {
    if (auto err = ctx.Err()) return err;
    return Error(std::make_shared<WaitError>(WaitError::Reason::kTimeout, lastState, polls, opts.Timeout));
  };
  for (;;) {
    if (ticker.Wait(timeoutCtx)) return Unexpected(ended());
    auto instance = c.ShowAppInstance(timeoutCtx, appInstKey, appKey, region);
    ++polls;
    WaitProgress progress;
    progress.Poll = polls;
    progress.Waited = ticker.Elapsed();
    if (!instance) {
      progress.PollError = instance.error();
      if (opts.Progress) opts.Progress(progress);
      if (timeoutCtx.Done()) return Unexpected(ended());
      if (endsWait(opts.OnFailedPoll, instance.error())) return Unexpected(instance.error());
      continue;
    }
    lastState = instance->State;
    progress.State = instance->State;
    progress.Class = ClassifyInstanceState(instance->State);
    if (opts.Progress) opts.Progress(progress);
    switch (progress.Class) {
      case InstanceState::kCreating:
        continue;
      case InstanceState::kReady:
        return instance;
      case InstanceState::kFailed:
        return Unexpected(
            Error(std::make_shared<WaitError>(WaitError::Reason::kFailureState, lastState, polls, opts.Timeout)));
      case InstanceState::kUnknown:
        if (opts.AcceptUnknownState) return instance;
        continue;
    }
  }
}

Result<AppInstance> ClientInterface::WaitForAppInstance(const Context& ctx, const AppInstanceKey& appInstKey,
                                                        const AppKey& appKey, const std::string& region,
                                                        const WaitOptions& opts) const {
  return tolvane::WaitForAppInstance(ctx, *this, appInstKey, appKey, region, opts);
}

}  // namespace v2
}  // namespace tolvane
