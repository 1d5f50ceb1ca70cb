// The state a context shares with its copies (how it ended, its deadline, the
// callbacks run when it ends), its link to its parent, and the system clock.

#include "tolvane/v2/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tolvane {
inline namespace v2 {

namespace {
constinit const PermanentError kCanceled{"context canceled"};
constinit const PermanentError kDeadlineExceeded{"context deadline exceeded"};
}  // namespace

// Constant-initialised, so a context cancelled during another unit's static
// initialisation still ends with them.
constinit const Error Canceled{kCanceled};
constinit const Error DeadlineExceeded{kDeadlineExceeded};

struct Context::State {
  std::shared_ptr<const Clock> clock;
  std::optional<TimePoint> deadline;
  bool cancellable = false;  // false for background contexts: nothing to track

  mutable std::mutex mu;
  std::condition_variable cv;
  Error err;  // set once, by Cancel
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  // The callbacks Cancel took, run in turn; one dropped before its turn has
  // id 0 and no function.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> firing;
  // The callback id currently running, so a Registration destroyed on another
  // thread waits until it has returned.
  std::uint64_t running = 0;
  std::thread::id running_thread;
  std::condition_variable done_running;
  // The child's registration with its parent: it lives as long as this state
  // (or until the child's own cancellation), so a child follows its parent
  // whatever becomes of its cancel function.
  Registration parentLink;

  void Cancel(const Error& reason) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      // A deadline that has already passed is how the context ended, whatever
      // ends it formally now.
      err = deadline && clock->Now() >= *deadline ? DeadlineExceeded : reason;
      firing = std::move(callbacks);
      callbacks.clear();
    }
    cv.notify_all();
    for (std::size_t i = 0;; ++i) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (i == firing.size()) {
          firing.clear();
          break;
        }
        running = std::exchange(firing[i].first, 0);  // no longer one to drop
        running_thread = std::this_thread::get_id();
        fn = std::move(firing[i].second);
      }
      if (fn) fn();
      fn = nullptr;  // destroyed outside the lock, as it ran
      {
        std::lock_guard lock(mu);
        running = 0;
      }
      done_running.notify_all();
    }
  }

  Error Err() {
    if (!cancellable) return {};  // a background context never ends
    std::lock_guard lock(mu);
    if (err) return err;
    if (deadline && clock->Now() >= *deadline) return DeadlineExceeded;
    return {};
  }

  std::uint64_t Register(std::function<void()>& fn) {
    std::lock_guard lock(mu);
    if (err) return 0;
    std::uint64_t id = next_id++;
    callbacks.emplace_back(id, std::move(fn));
    return id;
  }

  void Unregister(std::uint64_t id) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::unique_lock lock(mu);
    auto it = std::find_if(callbacks.begin(), callbacks.end(), [id](const auto& p) { return p.first == id; });
    if (it != callbacks.end()) {
      dropped = std::move(it->second);
      callbacks.erase(it);
      return;
    }
    // Taken by Cancel but not yet run: it never runs now.
    it = std::find_if(firing.begin(), firing.end(), [id](const auto& p) { return p.first == id; });
    if (it != firing.end()) {
      it->first = 0;
      dropped = std::move(it->second);
      return;
    }
    // Running: wait for it to finish unless we are inside it.
    if (running_thread != std::this_thread::get_id()) {
      done_running.wait(lock, [&] { return running != id; });
    }
  }
};

namespace {

std::shared_ptr<Context::State> NewState(std::shared_ptr<const Clock> clock) {
  auto state = std::make_shared<Context::State>();
  state->clock = clock ? std::move(clock) : SystemClock();
  return state;
}

// The state of every background context on the system clock. Nothing changes
// it (it cannot be cancelled and has no deadline), so they all share it; the
// pointer owns nothing, so copying it counts no references between threads,
// and the state is never destroyed, so a context may outlive static
// destruction.
std::shared_ptr<Context::State> systemBackground() {
  static Context::State* const state = [] {
    auto* s = new Context::State();  // NOLINT(cppcoreguidelines-owning-memory): never deleted, as said
    s->clock = SystemClock();
    return s;
  }();
  return {std::shared_ptr<Context::State>(), state};
}

}  // namespace

class SystemClockImpl final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void SleepUntil(const Context& ctx, TimePoint until) const override {
    auto& state = *ctx.state_;
    if (state.deadline) until = std::min(until, *state.deadline);
    // Far-future points overflow some condition-variable implementations.
    until = std::min(until, Now() + std::chrono::hours(24 * 365));
    std::unique_lock lock(state.mu);
    state.cv.wait_until(lock, until, [&] { return static_cast<bool>(state.err); });
  }
};

std::shared_ptr<const Clock> SystemClock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClockImpl>();
  return clock;
}

Context::Context() : state_(systemBackground()) {}

Error Context::Err() const { return state_->Err(); }

std::optional<Context::TimePoint> Context::Deadline() const { return state_->deadline; }

const std::shared_ptr<const Clock>& Context::GetClock() const { return state_->clock; }

Error Context::SleepUntil(TimePoint until) const {
  if (auto err = Err()) return err;
  state_->clock->SleepUntil(*this, until);
  return Err();
}

Error Context::Sleep(Duration d) const { return SleepUntil(state_->clock->Now() + d); }

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  if (!state_->cancellable) return {};
  std::uint64_t id = state_->Register(fn);
  if (id == 0) {  // already cancelled
    fn();
    return {};
  }
  return Registration(state_, id);
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    if (state_) state_->Unregister(id_);
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (state_) state_->Unregister(id_);
}

Context Background(std::shared_ptr<const Clock> clock) {
  return Context(clock ? NewState(std::move(clock)) : systemBackground());
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = NewState(parent.state_->clock);
  child->deadline = parent.state_->deadline;
  child->cancellable = true;
  // The parent holds the child only weakly, so a forgotten child is freed
  // (and unregisters itself); the child holds its link to the parent.
  std::weak_ptr<Context::State> weak = child;
  auto link = parent.OnCancel([weak, parent_state = std::weak_ptr<Context::State>(parent.state_)] {
    auto c = weak.lock();
    auto p = parent_state.lock();
    if (c && p) c->Cancel(p->err);
  });
  {
    std::lock_guard lock(child->mu);
    child->parentLink = std::move(link);
  }
  CancelFunc cancel = [child] {
    child->Cancel(Canceled);
    // Cancelled for good: the parent need not tell it any more.
    Context::Registration link;
    {
      std::lock_guard lock(child->mu);
      link = std::move(child->parentLink);
    }
  };
  return {Context(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::TimePoint deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& state = *ctx.state_;
  if (!state.deadline || deadline < *state.deadline) state.deadline = deadline;
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, parent.GetClock()->Now() + timeout);
}

}  // namespace v2
}  // namespace tolvane
