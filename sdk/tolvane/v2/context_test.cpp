// Cancellation and deadlines: how they reach children and callbacks, how
// promptly they wake a sleeper, and waits on an injected clock.

#include "tolvane/v2/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A context cancelled during this unit's static initialisation, which may run
// before that of the unit defining Canceled.
const Error kCancelledEarly = [] {
  // Background() and WithCancel() run here before main, so whatever they use must already work
  // during static initialisation.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  return ctx.Err();
}();

TEST(ContextTest, CancelledDuringStaticInitialisationEndsWithCanceled) {
  // Is() compares nodes, so this holds only if the early Err() returned the same node that
  // Canceled has now. An error with equal text but another node would fail.
  EXPECT_TRUE(Is(kCancelledEarly, Canceled));
  EXPECT_EQ(kCancelledEarly.Message(), "context canceled");
}

// The child's own state holds its link to the parent: dropping the cancel
// function leaves the child following its parent (only its own timer runs on).
TEST(ContextTest, ChildFollowsItsParentWithoutItsCancelFunction) {
  // Each factory keeps only .first, so the cancel function is destroyed before the test cancels
  // the parent. In the grandchild case the middle Context handle is gone too, and the cancellation
  // still has to pass through its state.
  struct Case {
    const char* name;
    Context (*child)(const Context&);
  } cases[] = {
      {"WithCancel", [](const Context& p) { return WithCancel(p).first; }},
      {"WithTimeout", [](const Context& p) { return WithTimeout(p, 1h).first; }},
      {"grandchild", [](const Context& p) { return WithCancel(WithTimeout(p, 1h).first).first; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [parent, cancelParent] = WithCancel(Background());
    Context child = c.child(parent);
    EXPECT_FALSE(child.Err());
    std::atomic<bool> told{false};
    // The handle has to be kept in a variable: a discarded Registration is destroyed at once and
    // unregisters the callback.
    auto reg = child.OnCancel([&told] { told = true; });
    cancelParent();
    EXPECT_TRUE(Is(child.Err(), Canceled));
    // No wait is needed before this check, because callbacks run on the cancelling thread, which
    // is this one.
    EXPECT_TRUE(told);
  }
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context ctx = Background();
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(ctx.Deadline());
  // An empty result from Sleep means the full wait passed, so false is the success case here.
  EXPECT_FALSE(ctx.Sleep(1ms));
}

TEST(ContextTest, CancelEndsContextAndChildrenWithCanceled) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  cancel();
  for (const Context* c : {&parent, &child, &grandchild}) {
    // The child has its own deadline an hour away, yet it reports the parent's reason, Canceled,
    // and not DeadlineExceeded.
    EXPECT_TRUE(Is(c->Err(), Canceled));
    EXPECT_EQ(c->Err().Message(), "context canceled");
  }
  cancelChild();  // later cancels change nothing
  EXPECT_TRUE(Is(child.Err(), Canceled));
}

TEST(ContextTest, ChildCancelLeavesParentAlive) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Err());
  EXPECT_FALSE(parent.Err());
  cancel();
}

TEST(ContextTest, DeadlinePassesWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto start = Steady::now();
  Error err = ctx.Sleep(10s);
  auto took = Steady::now() - start;
  EXPECT_TRUE(Is(err, DeadlineExceeded));
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  // The deadline is fixed before start is read, so the measured wait can fall slightly short of
  // 20ms; the bound leaves 1ms for that. The upper bound is loose for slow machines but still far
  // below the 10s asked for.
  EXPECT_GE(took, 19ms);
  EXPECT_LT(took, 2s);
  cancel();  // a deadline that passed first stays the reason
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded));
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto [parent, cancel] = WithTimeout(Background(), 1s);
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline());
  // The child asks for an hour but gets exactly the parent's time point, so equality is checked
  // and not just "no later".
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  auto [shorter, cancelShorter] = WithTimeout(parent, 1ms);
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
  cancel();
  cancelChild();
  cancelShorter();
}

TEST(ContextTest, CancelWakesSleeperPromptly) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<Steady::time_point> woke{};
  Error err;
  // The thread gets its own Context handle as c, while err and woke are shared by reference and
  // must outlive it, which the join ensures.
  std::thread sleeper([&, c = ctx] {
    err = c.Sleep(30s);
    woke = Steady::now();
  });
  // Gives the thread time to enter Sleep, so that the cancel has to wake a real sleeper and not
  // merely be noticed on entry.
  std::this_thread::sleep_for(20ms);
  auto cancelled_at = Steady::now();
  cancel();
  // The join must come before err is read: err is a plain variable written by the other thread.
  sleeper.join();
  EXPECT_TRUE(Is(err, Canceled));
  EXPECT_LT(woke.load() - cancelled_at, 100ms);
}

TEST(ContextTest, OnCancelRunsOnceAndRegistrationUnregisters) {
  auto [ctx, cancel] = WithCancel(Background());
  // Plain ints are enough, since every callback here runs on the test's own thread.
  int calls = 0, dropped = 0;
  auto reg = ctx.OnCancel([&] { ++calls; });
  { auto gone = ctx.OnCancel([&] { ++dropped; }); }
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto lateReg = ctx.OnCancel([&] { ++late; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
}

// A callback whose registration is dropped while Cancel runs an earlier one
// must not run afterwards: its owner frees what it touches once the
// registration is gone (a transfer loop's wake-up, say).
TEST(ContextTest, RegistrationDroppedWhileCancelRunsAnotherCallbackIsNeverCalled) {
  auto [ctx, cancel] = WithCancel(Background());
  std::promise<void> firstRunning, release;
  std::shared_future<void> released = release.get_future().share();
  auto first = ctx.OnCancel([&] {
    firstRunning.set_value();
    released.wait();
  });
  std::atomic<bool> gone{false}, calledAfterGone{false};
  std::optional<Context::Registration> second = ctx.OnCancel([&] { calledAfterGone = gone.load(); });
  std::thread canceller([c = cancel] { c(); });
  firstRunning.get_future().wait();
  second.reset();
  gone = true;
  release.set_value();
  canceller.join();
  EXPECT_FALSE(calledAfterGone.load());
}

TEST(ContextTest, ParentCancelReachesChildCallbacks) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  // Atomic because the callback runs on thread t, which does the cancelling, and not on the test's
  // thread.
  std::atomic<int> calls{0};
  auto reg = child.OnCancel([&] { ++calls; });
  std::thread t([c = cancel] { c(); });
  t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(Is(child.Err(), Canceled));
  cancelChild();
}

// A clock that jumps to whatever time a sleeper asks for.
class JumpClock final : public Clock {
 public:
  TimePoint Now() const override { return now_; }
  void SleepUntil(const Context& ctx, TimePoint until) const override {
    // Stops at the context's deadline, as a real wait would; otherwise a long sleep would carry
    // the clock past it.
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    // Time only moves forward: a wait for a moment already past leaves the clock alone.
    if (until > now_) now_ = until;
  }

 private:
  // Mutable because SleepUntil is const in the Clock interface. It starts at the epoch, so
  // time_since_epoch() reads as the total time slept.
  mutable TimePoint now_{};
};

TEST(ContextTest, InjectedClockDrivesDeadlinesAndWaits) {
  auto clock = std::make_shared<JumpClock>();
  Context root = Background(clock);
  auto [ctx, cancel] = WithTimeout(root, 5min);
  auto start = Steady::now();
  EXPECT_FALSE(ctx.Sleep(10s));
  EXPECT_EQ(clock->Now().time_since_epoch(), 10s);
  // The clock stands at 10s, so this asks for 1h 10s. The deadline lies at 5min, so the clock
  // stops there and Sleep reports the deadline.
  Error err = ctx.Sleep(1h);
  EXPECT_TRUE(Is(err, DeadlineExceeded));
  EXPECT_EQ(clock->Now().time_since_epoch(), 5min);
  EXPECT_LT(Steady::now() - start, 1s);  // no real waiting
  cancel();
}

}  // namespace
}  // namespace tolvane
