// The admin API under /_emulator/ as the emulator program serves it: the
// status of each route with and without the token and with good and bad
// bodies, what faults set while it runs do to the controller paths, and the
// log lines of the changes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tolvane/emulator/emulator.hpp"
#include "emulator/test_binary.hpp"

namespace tolvane::emulator {
namespace {

using test::EmulatorProcess;
using test::kBinaryToken;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kCreateApp =
    R"({"region":"EU","app":{"key":{"organization":"kob2","name":"web","version":"1.0"},"deployment":"kubernetes"}})";
constexpr const char* kInstKey =
    R"({"organization":"kob2","name":"web-1","cloudlet_key":{"organization":"MarveskOP","name":"Munich"}})";
const std::string kCreateInst = std::string(R"({"region":"EU","appinst":{"key":)") + kInstKey +
                                R"(,"app_key":{"organization":"kob2","name":"web","version":"1.0"}}})";
constexpr const char* kShowCloudlet = R"({"region":"EU","cloudlet":{"key":{"organization":"MarveskOP"}}})";

TEST(AdminAPI, EachRouteAnswersWithItsStatus) {
  EmulatorProcess emu({});
  ASSERT_FALSE(emu.URL.empty()) << emu.Process().Err();
  const std::string initial = emu.State();
  ASSERT_EQ(emu.Call("POST", "/api/v1/auth/ctrl/CreateApp", kCreateApp).Status, 200);
  ASSERT_EQ(emu.Call("POST", "/api/v1/auth/ctrl/CreateAppInst", kCreateInst).Status, 200);

  struct Case {
    std::string Method, Path;
    bool Token;
    std::string Body;
    long Status;
    std::string Want;  // in the reply's body
    std::string ContentType = "application/json";
  };
  const std::string setState = std::string(R"({"region":"EU","key":)") + kInstKey + R"(,"state":"CreateError"})";
  const std::vector<Case> cases = {
      {"GET", "/_emulator/health", false, "", 200, R"({"status":"alive"})"},
      {"GET", "/_emulator/ready", false, "", 200, R"({"status":"ready"})"},
      {"GET", "/_emulator/state", false, "", 401, "bearer token"},
      {"GET", "/_emulator/state", true, "", 200, R"("kind":"AppInstance","region":"EU")"},
      {"POST", "/_emulator/state", true, "{}", 405, "use GET"},
      {"GET", "/_emulator/faults", true, "", 405, "use PUT, DELETE"},
      {"GET", "/_emulator/nothing", true, "", 404, "not found"},
      {"GET", "/_emulator", false, "", 308, "the page is at /_emulator/"},  // the state page's own address
      {"GET", "/_emulator/requests", false, "", 401, "bearer token"},
      {"POST", "/_emulator/requests", true, "{}", 405, "use GET"},
      {"PUT", "/_emulator/faults", false, R"({"rate":0})", 401, "bearer token"},
      {"PUT", "/_emulator/faults", true, R"({"rate":1.5})", 400, "not between 0 and 1"},
      {"PUT", "/_emulator/faults", true, R"({"rate":0.5,"kinds":["503","boom"]})", 400,
       R"(unknown fault kind \"boom\")"},
      {"PUT", "/_emulator/faults", true, R"({"rate":0.5,"kinds":[]})", 400, "names no kind"},
      {"PUT", "/_emulator/faults", true, R"({"kinds":["503"]})", 400, R"(field \"rate\" is required)"},
      {"PUT", "/_emulator/faults", true, R"({"rate":0.5,"colour":1})", 400, R"(unknown field \"colour\")"},
      {"PUT", "/_emulator/faults", true, R"({"rate":0.5,"latency":"soon"})", 400, R"(field \"latency\")"},
      {"PUT", "/_emulator/faults", true, R"({"rate":"high"})", 400, "expected a number"},
      {"PUT", "/_emulator/faults", true, "rate=1", 400, "malformed JSON"},
      {"PUT", "/_emulator/faults", true, R"({"rate":0,"kinds":["503","reset"],"seed":1,"latency":"50ms"})", 200,
       R"({"rate":0,"kinds":["503","reset"],"latency":"50ms","stall":"10s","login":false})"},
      {"DELETE", "/_emulator/faults", true, "", 200, R"("rate":0,"kinds":["503","reset"])"},
      {"PUT", "/_emulator/instance-state", true,
       R"({"region":"EU","key":{"organization":"kob2","name":"web-2","cloudlet_key":{"organization":"MarveskOP","name":"Munich"}},"state":"Ready"})",
       404, "app instance not found"},
      {"PUT", "/_emulator/instance-state", true,
       R"({"region":"EU","key":{"organization":"kob2","name":"web-1"},"state":"Ready"})", 400, "cloudlet key"},
      {"PUT", "/_emulator/instance-state", true, std::string(R"({"region":"EU","key":)") + kInstKey + "}", 400,
       R"(field \"state\" is required)"},
      {"PUT", "/_emulator/instance-state", false, setState, 401, "bearer token"},
      {"PUT", "/_emulator/instance-state", true, setState, 200, R"("state":"CreateError")"},
      {"POST", "/_emulator/load", true, "kind: App\nregion: [EU\n", 400, "body: line 3, column 1: yaml: invalid YAML",
       "application/yaml"},
      {"POST", "/_emulator/load", true,
       R"({"kind":"AppInstance","region":"US","key":{"organization":"kob2","name":"web-us","cloudlet_key":{"organization":"MarveskOP","name":"Denver"}},"app_key":{"organization":"kob2","name":"web","version":"1.0"}})",
       400,
       R"("problems":["body: line 1, column 1: app kob2/web version 1.0 not found in region US","body: line 1, column 1: cloudlet MarveskOP/Denver not found in region US"])"},
      {"POST", "/_emulator/load", true,
       "kind: Cloudlet\nregion: US\nkey: {organization: MarveskOP, name: Denver}\n---\n"
       "kind: App\nregion: US\nkey: {organization: kob2, name: web, version: '1.0'}\n",
       200, "loaded 2 records", ""},  // YAML by its first character
      {"POST", "/_emulator/reset", false, "", 401, "bearer token"},
      {"POST", "/_emulator/reset", true, "", 200, "back to the state the emulator started with"},
      {"GET", "/api/v1/auth/ctrl/ShowApp", true, "", 405, "use POST"},  // the controller's paths as they were
  };
  for (const Case& c : cases) {
    const auto reply = emu.Call(c.Method, c.Path, c.Body, c.Token ? kBinaryToken : "", c.ContentType);
    EXPECT_EQ(reply.Status, c.Status) << c.Method << " " << c.Path << " " << c.Body << ": " << reply.Body;
    EXPECT_THAT(reply.Body, HasSubstr(c.Want)) << c.Method << " " << c.Path << " " << c.Body;
    EXPECT_EQ(reply.ContentType, "application/json") << c.Method << " " << c.Path;
  }
  EXPECT_EQ(emu.State(), initial);  // the reset undid the creates and the load

  ASSERT_TRUE(emu.Process().Signal(SIGTERM));
  EXPECT_EQ(emu.Process().Wait(10s), 0);
  const std::string log = emu.Process().Err();
  for (const char* change :
       {"PUT /_emulator/faults 200 ", "DELETE /_emulator/faults 200 ", "PUT /_emulator/instance-state 200 ",
        "POST /_emulator/load 400 ", "POST /_emulator/load 200 ", "POST /_emulator/reset 200 ",
        "POST /_emulator/reset 401 ", "GET /_emulator/nothing 404 "}) {
    EXPECT_THAT(log, HasSubstr(change));
  }
  // Reads are not logged, so that a page or a probe polling them does not flood the log.
  EXPECT_THAT(log, Not(HasSubstr("GET /_emulator/state")));
  EXPECT_THAT(log, Not(HasSubstr("GET /_emulator/health")));
  EXPECT_THAT(log, Not(HasSubstr(kBinaryToken)));
}

TEST(AdminAPI, FaultsSetWhileRunningHitTheControllerPathsOnly) {
  EmulatorProcess emu({"--seed", "3"});
  ASSERT_FALSE(emu.URL.empty()) << emu.Process().Err();
  auto show = [&] { return emu.Call("POST", "/api/v1/auth/ctrl/ShowCloudlet", kShowCloudlet).Status; };
  ASSERT_EQ(show(), 200);

  ASSERT_EQ(emu.Call("PUT", "/_emulator/faults", R"({"rate":1,"kinds":["503"]})").Status, 200);
  EXPECT_EQ(show(), 503);
  EXPECT_EQ(emu.Call("GET", "/_emulator/state").Status, 200);  // the admin API is spared
  ASSERT_EQ(emu.Call("DELETE", "/_emulator/faults").Status, 200);
  EXPECT_EQ(show(), 200);

  // The same seed gives the same faults.
  auto run = [&] {
    EXPECT_EQ(emu.Call("PUT", "/_emulator/faults", R"({"rate":0.5,"kinds":["503"],"seed":7})").Status, 200);
    std::vector<long> statuses;
    for (int i = 0; i < 24; ++i) statuses.push_back(show());
    return statuses;
  };
  const auto first = run();
  EXPECT_EQ(run(), first);
  EXPECT_THAT(first, ::testing::Contains(503));
  EXPECT_THAT(first, ::testing::Contains(200));
  EXPECT_EQ(emu.Process().Terminate(), 0);
}

// Ready once started; draining, it answers 503 to the probe and serves the
// rest as before.
TEST(AdminAPI, ReadyOnlyWhileServingAndNotDraining) {
  EmulatorOptions o;
  o.Tokens = {"t"};
  Emulator emu(o);
  EXPECT_FALSE(emu.Ready());
  emu.Drain();  // not started: nothing to drain
  ASSERT_FALSE(emu.Start());
  EXPECT_TRUE(emu.Ready());
  test::HttpRequest get;
  get.Method = "GET";
  EXPECT_EQ(test::Send(emu.BaseURL() + "/_emulator/ready", "", get).Status, 200);

  emu.Drain();
  EXPECT_FALSE(emu.Ready());
  const auto probe = test::Send(emu.BaseURL() + "/_emulator/ready", "", get);
  EXPECT_EQ(probe.Status, 503);
  EXPECT_EQ(probe.Body, R"({"status":"stopping"})");
  test::HttpRequest call;
  call.Token = "t";
  EXPECT_EQ(test::Send(emu.BaseURL() + "/api/v1/auth/ctrl/ShowCloudlet", kShowCloudlet, call).Status, 200);
  EXPECT_EQ(test::Send(emu.BaseURL() + "/_emulator/health", "", get).Status, 200);
  emu.Stop();
  EXPECT_FALSE(emu.Ready());
}

}  // namespace
}  // namespace tolvane::emulator
