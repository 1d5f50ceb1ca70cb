// Apply: each step of a plan becomes one to three operations (delete,
// create, wait), linked to the operations they wait for; workers take the
// operations whose dependencies have succeeded, calls and waits each up to
// their limit, until all have ended or the context has.

#include "tolvane/v2/apply.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "client/names.hpp"

namespace tolvane {
inline namespace v2 {
namespace {

std::string appID(const std::string& region, const AppKey& k) {
  return region + '\0' + k.Organization + '\0' + k.Name + '\0' + k.Version;
}

std::string stepName(const PlanStep& s) {
  namespace m = internal::manifest;
  return s.Kind == ManifestKind::kApp ? "app " + m::KeyName(s.App.Key) : "instance " + m::KeyName(s.AppInstance.Key);
}

class Runner {
 public:
  Runner(const Context& ctx, const ClientInterface& c, const Plan& plan, const ApplyOptions& opts)
      : ctx_(ctx), c_(c), plan_(plan), opts_(opts), start_(ctx.GetClock()->Now()) {
    result_.Results.resize(plan.Steps.size());
    steps_.resize(plan.Steps.size());
  }

  ApplyResult Run() {
    build();
    std::unique_lock lock(mu_);
    for (std::size_t i = 0; i < plan_.Steps.size(); ++i) {
      if (steps_[i].Open == 0) endStep(i);  // nothing to do: unchanged, differs, absent
    }
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      if (ops_[i].Pending == 0) queue(i);
    }
    lock.unlock();
    // Wakes the workers as soon as the context is cancelled.
    auto wake = ctx_.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::size_t calls = 0, waits = 0;
    for (const Op& op : ops_) (op.Type == OpType::kWait ? waits : calls)++;
    std::vector<std::thread> pool;
    const std::size_t callers = std::min(std::max<std::size_t>(opts_.Parallel, 1), calls);
    const std::size_t waiters = std::min(std::max<std::size_t>(opts_.MaxWaits, 1), waits);
    for (std::size_t t = 0; t < waiters; ++t) pool.emplace_back([this] { work(true); });
    for (std::size_t t = 1; t < callers; ++t) pool.emplace_back([this] { work(false); });
    work(false);  // this thread calls too; with no calls it ends once the waits have
    for (auto& t : pool) t.join();
    return std::move(result_);
  }

 private:
  enum class OpType { kDelete, kCreate, kWait };
  enum class OpState { kBlocked, kQueued, kRunning, kEnded };
  struct Op {
    OpType Type;
    std::size_t Step;
    std::vector<std::size_t> Next;  // the operations that wait for this one
    std::size_t Pending = 0;        // the operations this one waits for, not yet succeeded
    OpState State = OpState::kBlocked;
  };
  struct StepState {
    std::size_t Open = 0;  // its operations not ended
    bool Started = false;
    bool Deleted = false;  // its delete succeeded
    Error Failed;          // a call's error
    Error Skipped;         // why it was skipped
    bool NotStarted = false;
    Clock::TimePoint Began{};
  };

  std::size_t addOp(OpType type, std::size_t step) {
    ops_.push_back({type, step, {}, 0, OpState::kBlocked});
    ++steps_[step].Open;
    ++open_;
    return ops_.size() - 1;
  }
  void link(std::size_t before, std::size_t after) {
    ops_[before].Next.push_back(after);
    ++ops_[after].Pending;
  }

  void build() {
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> createOp(plan_.Steps.size(), kNone), deleteOp(plan_.Steps.size(), kNone);
    std::map<std::string, std::size_t> appCreate, appDelete;
    for (std::size_t i = 0; i < plan_.Steps.size(); ++i) {
      const PlanStep& s = plan_.Steps[i];
      const bool del = s.Action == PlanAction::kDelete || s.Action == PlanAction::kReplace;
      const bool create = s.Action == PlanAction::kCreate || s.Action == PlanAction::kReplace;
      if (del) deleteOp[i] = addOp(OpType::kDelete, i);
      if (create) createOp[i] = addOp(OpType::kCreate, i);
      if (del && create) link(deleteOp[i], createOp[i]);
      if (create && s.Kind == ManifestKind::kAppInstance && opts_.Wait) link(createOp[i], addOp(OpType::kWait, i));
      if (s.Kind == ManifestKind::kApp) {
        if (create) appCreate[appID(s.Region, s.App.Key)] = createOp[i];
        if (del) appDelete[appID(s.Region, s.App.Key)] = deleteOp[i];
      }
    }
    for (std::size_t i = 0; i < plan_.Steps.size(); ++i) {
      const PlanStep& s = plan_.Steps[i];
      if (s.Kind != ManifestKind::kAppInstance) continue;
      const std::string app = appID(s.Region, s.AppInstance.AppKey);
      if (auto it = appCreate.find(app); it != appCreate.end() && createOp[i] != kNone) link(it->second, createOp[i]);
      if (auto it = appDelete.find(app); it != appDelete.end() && deleteOp[i] != kNone) link(deleteOp[i], it->second);
    }
  }

  void queue(std::size_t op) {
    ops_[op].State = OpState::kQueued;
    (ops_[op].Type == OpType::kWait ? waitQueue_ : callQueue_).push_back(op);
    cv_.notify_all();
  }

  void work(bool waits) {
    std::unique_lock lock(mu_);
    auto& q = waits ? waitQueue_ : callQueue_;
    while (open_ > 0) {
      if (ctx_.Done()) {
        stopAll();
        if (open_ == 0) break;
      } else if (!q.empty()) {
        const std::size_t op = q.front();
        q.pop_front();
        ops_[op].State = OpState::kRunning;
        startStep(ops_[op].Step);
        lock.unlock();
        Error err = run(ops_[op]);
        lock.lock();
        end(op, std::move(err));
        continue;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    cv_.notify_all();
  }

  Error run(const Op& op) {
    const PlanStep& s = plan_.Steps[op.Step];
    const bool app = s.Kind == ManifestKind::kApp;
    switch (op.Type) {
      case OpType::kDelete:
        return app ? c_.DeleteApp(ctx_, s.App.Key, s.Region) : c_.DeleteAppInstance(ctx_, s.AppInstance.Key, s.Region);
      case OpType::kCreate:
        return app ? c_.CreateApp(ctx_, NewAppInput{.Region = s.Region, .App = s.App})
                   : c_.CreateAppInstance(ctx_, NewAppInstanceInput{.Region = s.Region, .AppInst = s.AppInstance});
      case OpType::kWait: {
        WaitOptions w = *opts_.Wait;
        w.Timeout = start_ + opts_.Wait->Timeout - ctx_.GetClock()->Now();
        auto got = c_.WaitForAppInstance(ctx_, s.AppInstance.Key, s.AppInstance.AppKey, s.Region, w);
        return got ? Error() : got.error();
      }
    }
    return {};
  }

  void startStep(std::size_t i) {
    StepState& st = steps_[i];
    if (st.Started) return;
    st.Started = true;
    st.Began = ctx_.GetClock()->Now();
    ++running_;
    report(i, nullptr);
  }

  // An operation has ended with err (empty: it succeeded).
  void end(std::size_t op, Error err) {
    Op& o = ops_[op];
    o.State = OpState::kEnded;
    StepState& st = steps_[o.Step];
    if (o.Type == OpType::kWait) {
      result_.Results[o.Step].Ready = !err;
      result_.Results[o.Step].WaitErr = std::move(err);
    } else if (err) {
      if (!st.Failed) st.Failed = st.Deleted ? Wrap("deleted, but creating it anew failed", err) : err;
      const bool interrupted = ctx_.Done();
      for (std::size_t next : o.Next) {
        drop(next, interrupted ? Error() : Errorf("depends on {}, which failed", stepName(plan_.Steps[o.Step])));
      }
    } else {
      if (o.Type == OpType::kDelete) st.Deleted = true;
      for (std::size_t next : o.Next) {
        if (ops_[next].State == OpState::kBlocked && --ops_[next].Pending == 0) queue(next);
      }
    }
    close(o.Step);
  }

  // An operation that will not run, nor the ones after it: skipped because of
  // why, or (why empty) not started.
  void drop(std::size_t op, const Error& why) {
    Op& o = ops_[op];
    if (o.State == OpState::kEnded || o.State == OpState::kRunning) return;
    if (o.State == OpState::kQueued) {
      auto& q = o.Type == OpType::kWait ? waitQueue_ : callQueue_;
      q.erase(std::find(q.begin(), q.end(), op));
    }
    o.State = OpState::kEnded;
    StepState& st = steps_[o.Step];
    Error next = why;
    if (o.Type == OpType::kWait) {
      if (!why) result_.Results[o.Step].WaitErr = ctx_.Err();
    } else if (!why) {
      st.NotStarted = true;
    } else if (!st.Failed && !st.Skipped) {
      st.Skipped = why;
      next = Errorf("depends on {}, which was skipped", stepName(plan_.Steps[o.Step]));
    }
    for (std::size_t n : o.Next) drop(n, why ? next : why);
    close(o.Step);
  }

  // Once the context has ended: nothing more starts.
  void stopAll() {
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      if (ops_[i].State == OpState::kBlocked || ops_[i].State == OpState::kQueued) drop(i, Error());
    }
    result_.Interrupted = true;
  }

  void close(std::size_t step) {
    --open_;
    if (--steps_[step].Open == 0) endStep(step);
    cv_.notify_all();
  }

  void endStep(std::size_t i) {
    const PlanStep& s = plan_.Steps[i];
    StepState& st = steps_[i];
    StepResult& r = result_.Results[i];
    if (st.Started) {
      --running_;
      r.Took = ctx_.GetClock()->Now() - st.Began;
    }
    if (st.Failed) {
      r.Outcome = StepOutcome::kFailed;
      r.Err = st.Failed;
    } else if (st.Skipped) {
      r.Outcome = StepOutcome::kSkipped;
      r.Err = st.Skipped;
    } else if (st.NotStarted) {
      r.Outcome = st.Deleted ? StepOutcome::kFailed : StepOutcome::kNotStarted;
      r.Err = st.Deleted ? Wrap("deleted, but not created anew", ctx_.Err()) : ctx_.Err();
    } else {
      switch (s.Action) {
        case PlanAction::kCreate:
          r.Outcome = StepOutcome::kCreated;
          break;
        case PlanAction::kReplace:
          r.Outcome = StepOutcome::kReplaced;
          break;
        case PlanAction::kDelete:
          r.Outcome = StepOutcome::kDeleted;
          break;
        case PlanAction::kAbsent:
          r.Outcome = StepOutcome::kAlreadyGone;
          break;
        case PlanAction::kUnchanged:
          r.Outcome = StepOutcome::kUnchanged;
          break;
        case PlanAction::kDiffers:
          r.Outcome = StepOutcome::kNotChanged;
          break;
      }
    }
    ++done_;
    if (!r.OK() && r.Outcome != StepOutcome::kNotChanged) ++failed_;
    report(i, &r);
  }

  void report(std::size_t step, const StepResult* r) {
    if (!opts_.Progress) return;
    opts_.Progress(ApplyProgress{step, r, done_, plan_.Steps.size(), failed_, running_});
  }

  const Context& ctx_;
  const ClientInterface& c_;
  const Plan& plan_;
  const ApplyOptions& opts_;
  const Clock::TimePoint start_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Op> ops_;
  std::vector<StepState> steps_;
  std::deque<std::size_t> callQueue_, waitQueue_;
  std::size_t open_ = 0;  // operations not ended
  std::size_t done_ = 0, failed_ = 0, running_ = 0;
  ApplyResult result_;
};

}  // namespace

std::string_view StepOutcomeName(StepOutcome outcome) {
  switch (outcome) {
    case StepOutcome::kCreated:
      return "created";
    case StepOutcome::kReplaced:
      return "replaced";
    case StepOutcome::kDeleted:
      return "deleted";
    case StepOutcome::kAlreadyGone:
      return "already gone";
    case StepOutcome::kUnchanged:
      return "unchanged";
    case StepOutcome::kNotChanged:
      return "not changed";
    case StepOutcome::kFailed:
      return "failed";
    case StepOutcome::kSkipped:
      return "skipped";
    case StepOutcome::kNotStarted:
      break;
  }
  return "not started";
}

bool StepResult::OK() const {
  switch (Outcome) {
    case StepOutcome::kCreated:
    case StepOutcome::kReplaced:
    case StepOutcome::kDeleted:
    case StepOutcome::kAlreadyGone:
    case StepOutcome::kUnchanged:
      return true;
    default:
      return false;
  }
}

ApplyResult Apply(const Context& ctx, const ClientInterface& c, const Plan& plan, const ApplyOptions& opts) {
  return Runner(ctx, c, plan, opts).Run();
}

}  // namespace v2
}  // namespace tolvane
