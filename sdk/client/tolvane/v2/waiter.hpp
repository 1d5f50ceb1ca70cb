#pragma once
// Waiting for an application instance to become ready: how its states are
// read, what each poll reports, the options, the wait itself and the error it
// ends with when the instance does not become ready.

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include "tolvane/v2/client_interface.hpp"
#include "tolvane/v2/context.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/types.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tolvane {
inline namespace v2 {

// The class of an instance's state. States are compared lower-cased, in this
// order: "" (not reported yet), "creating" and "create requested" are
// kCreating; "ready" and "running" kReady; "error", "failed" and any state
// containing "error" kFailed; everything else kUnknown.
enum class InstanceState { kCreating, kReady, kFailed, kUnknown };

[[nodiscard]] InstanceState ClassifyInstanceState(std::string_view state);
// "creating", "ready", "failed" or "unknown".
[[nodiscard]] std::string_view InstanceStateName(InstanceState state);

// What one poll found, passed to WaitOptions::Progress after every poll.
struct WaitProgress {
  std::int64_t Poll = 0;                         // 1 for the first poll
  std::chrono::nanoseconds Waited{0};            // since the wait began, on the context's clock
  Error PollError;                               // why the poll failed; empty when it succeeded
  std::string State;                             // the state reported; empty after a failed poll
  InstanceState Class = InstanceState::kUnknown; // the class of State; kUnknown after a failed poll
};

// What a failed poll (a transport error, an error status, a missing instance)
// does to the wait. Either way the progress callback is told first.
enum class FailedPoll {
  kRetry,          // the next tick polls again
  kEnd,            // the wait ends with the poll's error
  kEndIfNotFound,  // kEnd when the controller does not have the instance (IsNotFound), else kRetry
};

struct WaitOptions {
  // The time between polls; the first poll comes one interval after the
  // start. After a poll slower than the interval the next one follows at
  // once, and the ticks missed meanwhile are dropped. Must be positive.
  std::chrono::nanoseconds Interval = std::chrono::seconds(10);
  // The limit of the whole wait, polls included (zero or less: the wait ends
  // at once with the timeout error).
  std::chrono::nanoseconds Timeout = std::chrono::minutes(5);
  FailedPoll OnFailedPoll = FailedPoll::kRetry;
  // Whether a kUnknown state ends the wait with the instance, as a settled
  // state, or the wait goes on.
  bool AcceptUnknownState = false;
  // Called on the waiting thread after each poll; may be empty.
  std::function<void(const WaitProgress&)> Progress;
};

// The error of a wait that ended because the instance entered a failure state
// ("instance entered error state: CreateError") or because the timeout passed
// ("timeout waiting for instance to be ready after 5m0s"). Find it with
// As<WaitError>(err).
class WaitError final : public ErrorValue {
 public:
  enum class Reason { kFailureState, kTimeout };

  WaitError(Reason reason, std::string state, std::int64_t polls, std::chrono::nanoseconds timeout);

  Reason Why;
  std::string State;  // the last state reported; empty when no poll succeeded
  std::int64_t Polls = 0;
  std::chrono::nanoseconds Timeout{0};  // the wait's limit

  [[nodiscard]] std::string Message() const override;
};

// Waits until the instance is ready: polls c.ShowAppInstance with appInstKey,
// appKey and region on a ticker of ctx's clock, every opts.Interval, until a
// poll reports a kReady state (or a kUnknown one with opts.AcceptUnknownState),
// and returns that instance. A kFailed state ends the wait with a WaitError
// naming the state; so does opts.Timeout passing. A failed poll is retried or
// ends the wait with its own error, as opts.OnFailedPoll says. When ctx ends
// first, the wait returns ctx's error at once. Works on a Client or on any
// other ClientInterface (a mock in unit tests).
[[nodiscard]] Result<AppInstance> WaitForAppInstance(const Context& ctx, const ClientInterface& c,
                                                     const AppInstanceKey& appInstKey, const AppKey& appKey,
                                                     const std::string& region, const WaitOptions& opts = {});

}  // namespace v2
}  // namespace tolvane

#endif  // TOLVANE_CXX20
