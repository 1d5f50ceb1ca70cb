// WaitForAppInstance on a Client against a loopback server on a fake clock: how
// states and failed polls end a wait, what the progress callback is told, when
// the polls come, and how the caller's context and the timeout end it.

#include "testing/matchers.hpp"
#include "testing/scripted_server.hpp"
#include "tolvane/v2/client.hpp"
#include "tolvane/v2/testing/fake_clock.hpp"
#include "tolvane/v2/waiter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using namespace tolvane::testing::matchers;
using testing::Answer;
using testing::FakeClock;
using testing::Reply;
using testing::ScriptedServer;

const AppInstanceKey kKey{.Organization = "org1", .Name = "inst1", .CloudletKey = {.Organization = "op1", .Name = "site1"}};

Answer instanceReply(std::string_view state) {
  return Reply(200, R"([{"key":{"organization":"org1","name":"inst1"},"state":")" + std::string(state) + R"("}])");
}

class Waiter {
 public:
  Waiter() {
    RetryOptions noRetries = DefaultRetryOptions();
    noRetries.MaxRetries = 0;
    client_ = NewClient(server_.BaseURL(), WithRetryOptions(noRetries));
    opts.Interval = 10s;
    opts.Timeout = 60s;
    opts.Progress = [this](const WaitProgress& p) {
      progress.push_back(p);
      if (onProgress) onProgress(p);
    };
  }

  // ShowAppInst answers in turn, the last one repeated; the fake time of each
  // request is noted.
  void Polls(std::vector<Answer> answers) {
    auto next = std::make_shared<std::size_t>(0);
    server_.Handle("POST", "/api/v1/auth/ctrl/ShowAppInst", [this, answers, next](const testing::RecordedRequest&) {
      std::lock_guard lock(mu_);
      pollTimes_.push_back(clock->Now() - start_);
      return answers[std::min((*next)++, answers.size() - 1)];
    });
  }

  Result<AppInstance> Wait(const Context& ctx) {
    start_ = clock->Now();
    return WaitForAppInstance(ctx, *client_, kKey, AppKey{}, "EU", opts);
  }
  Result<AppInstance> Wait() { return Wait(ctx); }

  [[nodiscard]] std::vector<std::chrono::nanoseconds> PollTimes() const {
    std::lock_guard lock(mu_);
    return pollTimes_;
  }
  [[nodiscard]] std::size_t Requests() const { return server_.RequestCount(); }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context ctx = Background(clock);
  WaitOptions opts;
  std::vector<WaitProgress> progress;
  std::function<void(const WaitProgress&)> onProgress;

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> pollTimes_;
  Clock::TimePoint start_;
  ScriptedServer server_;
  std::shared_ptr<Client> client_;
};

std::vector<std::chrono::nanoseconds> everyTenSeconds(int n) {
  std::vector<std::chrono::nanoseconds> out;
  for (int i = 1; i <= n; ++i) out.emplace_back(i * 10s);
  return out;
}

TEST(ClassifyInstanceStateTest, ReadsStatesLowerCasedInOrder) {
  struct Row {
    const char* state;
    InstanceState want;
  };
  for (const auto& row : std::vector<Row>{{"", InstanceState::kCreating},
                                          {"Create Requested", InstanceState::kCreating},
                                          {"CREATING", InstanceState::kCreating},
                                          {"Running", InstanceState::kReady},
                                          {"ready", InstanceState::kReady},
                                          {" ready", InstanceState::kUnknown},
                                          {"FAILED", InstanceState::kFailed},
                                          {"DeleteError", InstanceState::kFailed},
                                          {"Failure", InstanceState::kUnknown},
                                          {"create_requested", InstanceState::kUnknown}}) {
    EXPECT_EQ(ClassifyInstanceState(row.state), row.want) << row.state;
  }
  EXPECT_EQ(InstanceStateName(InstanceState::kFailed), "failed");
}

// The states answered in turn decide how the wait ends; the progress callback
// hears every poll, which comes one interval after the previous one.
TEST(WaitForAppInstanceTest, StatesEndTheWait) {
  struct Row {
    std::vector<const char*> states;
    bool acceptUnknown;
    std::string wantError;  // "" = the instance, in the last state
    int wantPolls;
  };
  const std::vector<Row> rows = {
      {{"Ready"}, false, "", 1},
      {{"", "Creating", "Running"}, false, "", 3},
      {{"Creating", "CreateError"}, false, "instance entered error state: CreateError", 2},
      {{"Creating", "Deleting"}, true, "", 2},
      // Not accepted, an unknown state keeps the wait going to its timeout.
      {{"Creating", "Deleting"}, false, "timeout waiting for instance to be ready after 1m0s", 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.states));
    Waiter w;
    w.opts.AcceptUnknownState = row.acceptUnknown;
    std::vector<Answer> answers;
    for (const char* s : row.states) answers.push_back(instanceReply(s));
    w.Polls(answers);

    const auto got = w.Wait();
    if (row.wantError.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->State, row.states.back());
      EXPECT_EQ(got->Key.Name, "inst1");
    } else {
      ASSERT_THAT(got, HasMessage(row.wantError));
      const auto* waitErr = As<WaitError>(got.error());
      ASSERT_NE(waitErr, nullptr);
      EXPECT_EQ(waitErr->State, row.states.back());
      EXPECT_EQ(waitErr->Polls, row.wantPolls);
    }
    EXPECT_THAT(w.PollTimes(), ElementsAreArray(everyTenSeconds(row.wantPolls)));
    ASSERT_EQ(w.progress.size(), static_cast<std::size_t>(row.wantPolls));
    for (std::size_t i = 0; i < w.progress.size(); ++i) {
      const WaitProgress& p = w.progress[i];
      const std::string state = row.states[std::min(i, row.states.size() - 1)];
      EXPECT_EQ(p.Poll, static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(p.Waited, static_cast<int>(i + 1) * 10s);
      EXPECT_EQ(p.State, state);
      EXPECT_EQ(p.Class, ClassifyInstanceState(state));
      EXPECT_FALSE(p.PollError);
    }
  }
}

TEST(WaitForAppInstanceTest, FailedPollsAreRetriedOrEndTheWait) {
  struct Row {
    const char* name;
    FailedPoll policy;
    Answer failure;
    std::string wantError;  // "" = ready after the failed poll
    bool notFound = false;
  };
  const Answer badRequest = Reply(400, R"({"message":"bad filter"})");
  const Answer missing = Reply(200, "[]");
  const std::string badRequestText =
      R"(API error: {"status_code":400,"messages":["ShowAppInstance failed with status 400",)"
      R"("{\"message\":\"bad filter\"}"]})";
  const std::vector<Row> rows = {
      {"retry an error status", FailedPoll::kRetry, badRequest, ""},
      {"retry a missing instance", FailedPoll::kRetry, missing, ""},
      {"end on an error status", FailedPoll::kEnd, badRequest, badRequestText},
      {"end on a missing instance", FailedPoll::kEndIfNotFound, missing,
       "app instance org1/inst1 in region EU: resource not found", true},
      {"only a missing instance ends it", FailedPoll::kEndIfNotFound, badRequest, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Waiter w;
    w.opts.OnFailedPoll = row.policy;
    w.Polls({row.failure, instanceReply("Ready")});
    const auto got = w.Wait();
    ASSERT_FALSE(w.progress.empty());
    EXPECT_TRUE(w.progress[0].PollError);
    EXPECT_EQ(w.progress[0].State, "");
    if (row.wantError.empty()) {
      EXPECT_THAT(got, IsOk());
      EXPECT_EQ(w.progress.size(), 2U);
    } else {
      EXPECT_THAT(got, HasMessage(row.wantError));
      EXPECT_EQ(IsNotFound(got.error()), row.notFound);
      EXPECT_EQ(As<WaitError>(got.error()), nullptr);
      EXPECT_EQ(w.progress.size(), 1U);
    }
  }
}

// Polls that fail until the end: every tick polls, and the timeout error
// keeps no state.
TEST(WaitForAppInstanceTest, FailingPollsRunIntoTheTimeout) {
  Waiter w;
  w.Polls({Reply(503, "")});
  const auto got = w.Wait();
  EXPECT_THAT(got, HasMessage("timeout waiting for instance to be ready after 1m0s"));
  const auto* waitErr = As<WaitError>(got.error());
  ASSERT_NE(waitErr, nullptr);
  EXPECT_EQ(waitErr->Why, WaitError::Reason::kTimeout);
  EXPECT_EQ(waitErr->State, "");
  EXPECT_THAT(w.PollTimes(), ElementsAreArray(everyTenSeconds(5)));
}

// A poll slower than the interval is followed at once by the next, and the
// ticks it missed are dropped.
TEST(WaitForAppInstanceTest, SlowPollSkipsMissedTicks) {
  Waiter w;
  w.Polls({instanceReply("Creating"), instanceReply("Creating"), instanceReply("Ready")});
  w.onProgress = [&](const WaitProgress& p) {
    if (p.Poll == 1) w.clock->Advance(25s);
  };
  ASSERT_THAT(w.Wait(), IsOk());
  EXPECT_THAT(w.PollTimes(), ElementsAreArray<std::chrono::nanoseconds>({10s, 35s, 40s}));
}

// The caller's own end wins over the wait's timeout: a cancel between polls
// ends the wait at once, an earlier deadline with its own error.
TEST(WaitForAppInstanceTest, CallersContextEndsTheWait) {
  {
    Waiter w;
    w.Polls({instanceReply("Creating")});
    auto [ctx, cancel] = WithCancel(w.ctx);
    w.clock->OnSleep([&, cancel = cancel](std::size_t index, Clock::TimePoint) {
      if (index == 2) cancel();
    });
    EXPECT_THAT(w.Wait(ctx), IsError(Canceled));
    EXPECT_EQ(w.Requests(), 2U);
    w.clock->OnSleep(nullptr);  // the hook holds the context, which holds the clock
  }
  {
    Waiter w;
    w.Polls({instanceReply("Creating")});
    auto [ctx, cancel] = WithTimeout(w.ctx, 25s);
    EXPECT_THAT(w.Wait(ctx), IsError(DeadlineExceeded));
    EXPECT_EQ(w.Requests(), 2U);
    cancel();
  }
}

TEST(WaitForAppInstanceTest, IntervalMustBePositive) {
  Waiter w;
  w.opts.Interval = 0s;
  EXPECT_THAT(w.Wait(), HasMessage("wait interval must be positive, not 0s"));
  EXPECT_EQ(w.Requests(), 0U);
}

}  // namespace
}  // namespace tolvane
