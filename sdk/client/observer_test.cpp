// A Client's call observer, told through the real transport against a
// loopback server: the order and contents of its notifications, and the
// request id and User-Agent that every attempt carries.

#include "tolvane/v2/client.hpp"
#include "tolvane/v2/observer.hpp"
#include "tolvane/v2/version.hpp"

#include "testing/matchers.hpp"
#include "testing/scripted_server.hpp"
#include "tolvane/v2/testing/fake_clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using tolvane::testing::FakeClock;
using tolvane::testing::RefusedPort;
using tolvane::testing::Reply;
using tolvane::testing::ScriptedServer;

// Each notification as one line, plus what the lines leave out.
class Recorder final : public CallObserver {
 public:
  void OnCallStart(const CallStart& c) override {
    std::lock_guard lock(mu);
    lines.push_back(fmt::format("start {} {} {}", c.Operation, c.Method, c.URL));
    ids.emplace_back(c.RequestID);
  }
  void OnAttempt(const AttemptInfo& a) override {
    std::lock_guard lock(mu);
    lines.push_back(fmt::format("attempt {} {} {}", a.Attempt, a.StatusCode, a.TransportError.Message()));
    ids.emplace_back(a.Call.RequestID);
    attempts.push_back(a);
  }
  void OnCallEnd(const CallEnd& c) override {
    std::lock_guard lock(mu);
    lines.push_back(fmt::format("end {} {} {}", c.StatusCode, c.Attempts, c.Err.Message()));
    ids.emplace_back(c.Call.RequestID);
    ends.push_back(c);
  }

  std::mutex mu;
  std::vector<std::string> lines, ids;
  std::vector<AttemptInfo> attempts;
  std::vector<CallEnd> ends;
};

std::shared_ptr<Client> observedClient(const std::string& baseURL, const std::shared_ptr<Recorder>& recorder,
                                       std::int64_t maxRetries = 3) {
  RetryOptions retry;
  retry.MaxRetries = maxRetries;
  return NewClient(baseURL, WithObserver(recorder), WithRetryOptions(retry));
}

TEST(ObserverTest, ToldEveryAttemptAndTheEndWithOneRequestIdPerCall) {
  ScriptedServer server;
  const std::string app = R"([{"key":{"organization":"kob2","name":"a","version":"1"}}])";
  server.Script("/api/v1/auth/ctrl/ShowApp", {Reply(503, "busy"), Reply(200, app), Reply(200, app)});
  auto recorder = std::make_shared<Recorder>();
  // A password in the base URL never reaches the observer.
  std::string base = server.BaseURL();
  base.insert(base.find("//") + 2, "user:secret@");
  auto client = observedClient(base, recorder);
  auto clock = std::make_shared<FakeClock>();
  const Context ctx = Background(clock);

  ASSERT_TRUE(client->ShowApp(ctx, AppKey{.Organization = "kob2"}, "EU"));
  const std::string shown = "http://user:xxxxx@" + server.BaseURL().substr(7) + "/api/v1/auth/ctrl/ShowApp";
  EXPECT_THAT(recorder->lines, ::testing::ElementsAre("start ShowApp POST " + shown, "attempt 1 503 ",
                                                      "attempt 2 200 ", "end 200 2 "));
  ASSERT_TRUE(client->ShowApps(ctx, AppKey{.Organization = "kob2"}, "EU"));
  EXPECT_EQ(recorder->lines.back(), "end 200 1 ");

  // The ids the observer saw are the ones the server got: one per call.
  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_EQ(recorder->ids.size(), 7u);
  EXPECT_THAT(recorder->ids[0], MatchesRegex("[0-9a-f]{32}"));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(recorder->ids[i], recorder->ids[0]);
  EXPECT_EQ(seen[0].GetHeader("X-Request-Id"), recorder->ids[0]);
  EXPECT_EQ(seen[1].GetHeader("X-Request-Id"), recorder->ids[0]);
  EXPECT_EQ(seen[2].GetHeader("X-Request-Id"), recorder->ids[4]);
  EXPECT_NE(recorder->ids[4], recorder->ids[0]);
  for (const auto& r : seen) EXPECT_EQ(r.GetHeader("User-Agent"), "tolvane/" + std::string(TOLVANE_VERSION_STRING));

  // Sizes on the wire: at least the body each way, and the same request twice.
  const AttemptInfo& second = recorder->attempts[1];
  EXPECT_GT(second.BytesSent, seen[1].Body.size() + seen[1].Target.size());
  EXPECT_EQ(second.BytesSent, recorder->attempts[0].BytesSent);
  EXPECT_GT(second.BytesReceived, app.size());
  EXPECT_GT(recorder->ends[0].Duration, 0ns);
  EXPECT_GE(recorder->ends[0].Duration, recorder->attempts[0].Duration + second.Duration);

  // The first attempt was told the wait that followed it; the last, none.
  const auto sleeps = clock->Sleeps();
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_TRUE(recorder->attempts[0].WillRetry);
  EXPECT_EQ(recorder->attempts[0].RetryDelay, sleeps[0]);
  EXPECT_GE(sleeps[0], 1s);  // the back-off of the default options
  EXPECT_FALSE(second.WillRetry);
  EXPECT_EQ(second.RetryDelay, 0ns);
}

// Each failed attempt but the last is told the back-off the call then waits;
// the last, whose failure ends the call, is told of none.
TEST(ObserverTest, EachAttemptIsToldWhetherAndHowLongTheCallWaitsForTheNext) {
  ScriptedServer server;
  server.Script("/api/v1/auth/ctrl/ShowApp", {Reply(503, "busy")});
  RefusedPort refused;
  for (const std::string& base : {server.BaseURL(), refused.URL("")}) {
    SCOPED_TRACE(base);
    auto recorder = std::make_shared<Recorder>();
    auto clock = std::make_shared<FakeClock>();
    auto app = observedClient(base, recorder, 2)->ShowApp(Background(clock), AppKey{.Organization = "kob2"}, "EU");
    EXPECT_FALSE(app);
    const auto sleeps = clock->Sleeps();
    ASSERT_EQ(recorder->attempts.size(), 3u);
    ASSERT_EQ(sleeps.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_TRUE(recorder->attempts[i].WillRetry);
      EXPECT_EQ(recorder->attempts[i].RetryDelay, sleeps[i]);
    }
    EXPECT_GE(sleeps[1], 2s);  // 1 s, then 2 s, each with its jitter
    EXPECT_FALSE(recorder->attempts[2].WillRetry);
    EXPECT_EQ(recorder->attempts[2].RetryDelay, 0ns);
  }
}

TEST(ObserverTest, TransportFailuresAreToldAsErrorsOfTheirAttemptsAndTheCall) {
  RefusedPort refused;
  auto recorder = std::make_shared<Recorder>();
  auto client = observedClient(refused.URL(""), recorder, 1);
  const Context ctx = Background(std::make_shared<FakeClock>());
  EXPECT_TRUE(client->DeleteApp(ctx, AppKey{.Organization = "kob2"}, "EU"));
  ASSERT_EQ(recorder->attempts.size(), 2u);
  for (const AttemptInfo& a : recorder->attempts) {
    EXPECT_EQ(a.StatusCode, 0);
    EXPECT_THAT(a.TransportError.Message(), ::testing::HasSubstr("Couldn't connect to server"));
    EXPECT_EQ(a.BytesReceived, 0u);
  }
  ASSERT_EQ(recorder->ends.size(), 1u);
  EXPECT_EQ(recorder->ends[0].Call.Operation, "DeleteApp");
  EXPECT_EQ(recorder->ends[0].StatusCode, 0);
  EXPECT_THAT(recorder->ends[0].Err.Message(), ::testing::HasSubstr("giving up after 2 attempt(s)"));
}

}  // namespace
}  // namespace tolvane
