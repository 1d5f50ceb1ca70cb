#pragma once
// Carrying out a plan (plan.hpp): its steps in dependency order and in
// parallel, each ending with its own result, so one failure never hides
// another.
//
//   auto client = tolvane::NewClient(url, tolvane::WithConnectionReuse({.MaxIdleConns = 16}), ...);
//   auto plan = tolvane::MakePlan(ctx, *client, manifest, {.Region = "EU"});
//   auto done = tolvane::Apply(ctx, *client, *plan, {.Parallel = 16});
//   for (const auto& r : done.Results) ...   // created, failed (and why), skipped (and why) ...
//
// Apps are created before the instances that use them, and deleted after the
// instances of the plan that use them; a replaced record is deleted before it
// is created anew. Everything else runs at once, up to Parallel calls. A
// failed step does not stop the others, only the steps that depend on it,
// which end skipped with the reason. Give it a Client with connection reuse
// keeping at least Parallel idle connections (WithConnectionReuse), so the
// calls do not each open a connection.

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "tolvane/v2/client_interface.hpp"
#include "tolvane/v2/context.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/plan.hpp"
#include "tolvane/v2/waiter.hpp"

namespace tolvane {
inline namespace v2 {

enum class StepOutcome {
  kCreated,
  kReplaced,
  kDeleted,
  kAlreadyGone,  // a delete plan's record that the controller did not have
  kUnchanged,
  kNotChanged,  // it differs and was left alone
  kFailed,      // Err says why
  kSkipped,     // a step it depends on failed; Err says which
  kNotStarted,  // the context ended first; Err is the context's
};

// "created", "replaced", "deleted", "already gone", "unchanged", "not changed",
// "failed", "skipped" or "not started".
[[nodiscard]] std::string_view StepOutcomeName(StepOutcome outcome);

struct StepResult {
  StepOutcome Outcome = StepOutcome::kNotStarted;
  Error Err{};
  // With ApplyOptions::Wait, for a created or replaced instance: whether it
  // became ready, and otherwise why not (a WaitError, a poll's error or the
  // context's). The step's outcome stays what its calls did.
  bool Ready = false;
  Error WaitErr{};
  std::chrono::nanoseconds Took{0};  // from its first call to its end

  // Whether the step did what the plan asked: created, replaced, deleted,
  // already gone or unchanged (a wait is told apart, in WaitErr).
  [[nodiscard]] bool OK() const;
};

// A report of progress, made as a step starts and as it ends.
struct ApplyProgress {
  std::size_t Step = 0;                // its index in Plan::Steps
  const StepResult* Result = nullptr;  // null as it starts
  std::size_t Done = 0;                // steps ended so far
  std::size_t Total = 0;
  std::size_t Failed = 0;   // of those ended: failed, skipped or not started
  std::size_t Running = 0;  // steps begun and not ended
};

struct ApplyOptions {
  // The most controller calls at once (at least 1).
  std::size_t Parallel = 8;
  // When set, every instance created (or replaced) is then waited for with
  // WaitForAppInstance of the client, with these options, many at once and
  // apart from Parallel; their Timeout runs from the start of Apply, so it
  // bounds all the waits together.
  std::optional<WaitOptions> Wait{};
  // The most waits at once.
  std::size_t MaxWaits = 256;
  // Called as each step starts and ends, one call at a time, on the thread
  // that ran the step (or Apply's own thread); may be empty.
  std::function<void(const ApplyProgress&)> Progress{};
};

struct ApplyResult {
  std::vector<StepResult> Results{};  // one per step of the plan, in its order
  bool Interrupted = false;           // the context ended before every step had run
};

// Carries out plan on c. Once ctx ends no step starts; the calls under way
// end with the context's error (the transport stops them promptly), and
// the steps not started end kNotStarted.
[[nodiscard]] ApplyResult Apply(const Context& ctx, const ClientInterface& c, const Plan& plan,
                                const ApplyOptions& opts = {});

}  // namespace v2
}  // namespace tolvane

#endif  // TOLVANE_CXX20
