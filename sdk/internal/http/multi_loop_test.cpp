// One multi handle driven for the transfers of several threads: a transfer
// that stalls holds up no other, each ends on its own context, and the loop
// passes to a thread whose transfer still runs when its driver's ends.

#include "internal/http/multi_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/http/multiplex_lane.hpp"
#include "internal/http/session.hpp"
#include "testing/matchers.hpp"
#include "testing/perform.hpp"
#include "testing/scripted_server.hpp"

namespace tolvane::internal::http {
namespace {

using namespace std::chrono_literals;
using tolvane::testing::IsError;
using tolvane::testing::IsOk;
using tolvane::testing::Perform;
using tolvane::testing::Reply;
using tolvane::testing::ScriptedServer;

// Two sessions whose every attempt to the servers runs on one shared loop
// (HTTP/1.1 is not multiplexed, but the loop runs the transfers side by side).
// The two servers are two origins, so that no transfer waits to learn whether
// another's connection multiplexes.
struct SharedPair {
  SharedPair(const ScriptedServer& one, const ScriptedServer& two) {
    for (const auto* s : {&one, &two}) lane->Learn("http://127.0.0.1:" + std::to_string(s->Port()));
    a.ShareMultiplexed(lane);
    b.ShareMultiplexed(lane);
  }
  std::shared_ptr<MultiplexLane> lane = std::make_shared<MultiplexLane>(8);
  Session a{HTTPClient{}};
  Session b{HTTPClient{}};
};

Request get(const ScriptedServer& server, std::string_view path) {
  return Request("GET", server.URL(path), std::nullopt);
}

// The other session's calls, each bounded so that a loop nobody drives fails
// the test instead of hanging it.
Result<Response> bounded(Session& s, const Request& req, std::chrono::milliseconds limit = 5s) {
  auto [ctx, cancel] = WithTimeout(Background(), limit);
  auto resp = Perform(s, ctx, req);
  cancel();
  return resp;
}

TEST(MultiLoopTest, AStalledTransferHoldsUpNoOtherAndEachEndsOnItsOwnContext) {
  ScriptedServer first, server;
  first.Script("GET", "/stall", {testing::Stall()});
  server.Script("GET", "/ok", {Reply(200, "fine")});
  server.Script("GET", "/stall", {testing::Stall()});
  SharedPair pair(first, server);

  auto [ctxA, cancelA] = WithCancel(Background());
  auto stalled = std::async(std::launch::async, [&, ctx = ctxA] { return Perform(pair.a, ctx, get(first, "/stall")); });
  ASSERT_TRUE(first.WaitForRequests(1, 5s));

  // The stalled thread drives; the other's transfers finish meanwhile.
  for (int i = 0; i < 3; ++i) {
    auto resp = bounded(pair.b, get(server, "/ok"));
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->StatusCode, 200);
  }
  // Its own deadline ends the other's stalled transfer, not the driver's.
  EXPECT_THAT(bounded(pair.b, get(server, "/stall"), 200ms), IsError(DeadlineExceeded));
  EXPECT_EQ(stalled.wait_for(0s), std::future_status::timeout);

  cancelA();
  ASSERT_EQ(stalled.wait_for(5s), std::future_status::ready);
  EXPECT_THAT(stalled.get(), IsError(Canceled));
  // Nobody drives now: the next transfer drives itself.
  EXPECT_THAT(bounded(pair.b, get(server, "/ok")), IsOk());
}

TEST(MultiLoopTest, TheLoopPassesToAThreadWhoseTransferStillRuns) {
  ScriptedServer first, server;
  first.Script("GET", "/soon", {Reply(200, "soon").WithDelay(200ms)});
  server.Script("GET", "/later", {Reply(200, "later").WithDelay(600ms)});
  SharedPair pair(first, server);
  std::atomic<int> order{0};
  int soonDone = 0, laterDone = 0;

  auto soon = std::async(std::launch::async, [&] {
    auto resp = bounded(pair.a, get(first, "/soon"));
    soonDone = ++order;
    return resp;
  });
  ASSERT_TRUE(first.WaitForRequests(1, 5s));
  // Adopted by the first thread's loop, which hands the loop over when its
  // own transfer ends.
  auto later = bounded(pair.b, get(server, "/later"));
  laterDone = ++order;
  ASSERT_THAT(later, IsOk());
  EXPECT_EQ(ReadAll(*later->body).data, "later");
  auto early = soon.get();
  ASSERT_THAT(early, IsOk());
  EXPECT_EQ(ReadAll(*early->body).data, "soon");
  // The driver did not wait for the transfer it adopted.
  EXPECT_LT(soonDone, laterDone);
}

}  // namespace
}  // namespace tolvane::internal::http
