// The small example programs, each run to its end against the emulator: what
// they print, what they leave on the controller, and how they fail.

#include "tolvane/emulator/emulator.hpp"
#include "testing/process.hpp"
#include "tolvane/v2/tolvane.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ProcessOptions;
using testing::ProgramRun;
using testing::RunProgram;

// Shared by the emulator, the child programs' environment and the test's own client, so a call is
// accepted only when all of them use this one value.
constexpr const char* kToken = "example-token";

// An emulator that accepts kToken, started for the life of the object.
class Controller {
 public:
  // The lambda edits the by-value parameter inside the initializer, so the token is in place
  // before emu_ is constructed. It replaces whatever Tokens the caller set; other fields, such as
  // InstanceStates, pass through.
  explicit Controller(emulator::EmulatorOptions options = {}) : emu_([&] {
    options.Tokens = {kToken};
    return options;
  }()) {
    // EXPECT rather than ASSERT, because a constructor cannot use ASSERT's early return; after a
    // failed start the test is marked failed but goes on.
    Error err = emu_.Start();
    EXPECT_FALSE(err) << err.Message();
  }

  // Runs an example with the controller and the token in its environment.
  ProgramRun Run(const char* binary, std::vector<std::string> args, bool withToken = true) {
    ProcessOptions options;
    options.Args = std::move(args);
    // create_and_wait reads the interval in seconds, so 0.01 means 10 ms between polls instead of
    // its default 10 s.
    options.Env = {{"VEXLO_BASE_URL", emu_.BaseURL()}, {"VEXLO_POLL_INTERVAL", "0.01"}};
    if (withToken) options.Env["VEXLO_TOKEN"] = kToken;
    options.Drop = tolvane::testing::VexloVariable;
    ProgramRun run = RunProgram(binary, options);
    EXPECT_EQ(run.StartError, "");
    EXPECT_FALSE(run.TimedOut) << binary << " did not finish within a minute";
    return run;
  }

  emulator::Emulator& Emu() { return emu_; }

 private:
  emulator::Emulator emu_;
};

TEST(ExamplesTest, CreateWaitListAndCleanUp) {
  Controller c;
  auto created = c.Run(CREATE_AND_WAIT_BINARY, {"kob2", "web", "MarveskOP", "Munich"});
  EXPECT_EQ(created.Status, 0) << created.Err;
  EXPECT_EQ(created.Out,
            "created app kob2/web 1.0.0\n"
            "created instance web-1 on MarveskOP/Munich\n"
            "poll 1: Ready (ready)\n"
            "instance web-1 is Ready\n");

  // Another organization's application, which the clean-up leaves alone.
  auto client = NewClient(c.Emu().BaseURL(), WithAuthProvider(NewStaticTokenProvider(kToken)));
  // Created before the listing and the clean-up, so that both counts of 1 below show the filter by
  // organization at work and not just a controller holding a single application.
  NewAppInput other;
  other.Region = "EU";
  other.App.Key = AppKey{.Organization = "other", .Name = "db", .Version = "2"};
  ASSERT_FALSE(client->CreateApp(Background(), other));

  // No region is given, so list_apps falls back to EU, the region create_and_wait also defaults
  // to.
  auto listed = c.Run(LIST_APPS_BINARY, {"kob2"});
  EXPECT_EQ(listed.Status, 0) << listed.Err;
  EXPECT_EQ(listed.Out, "kob2/web 1.0.0 (kubernetes)\n1 applications in kob2 (EU)\n");

  auto cleaned = c.Run(CLEANUP_ORG_BINARY, {"kob2", "EU"});
  EXPECT_EQ(cleaned.Status, 0) << cleaned.Err;
  EXPECT_EQ(cleaned.Out,
            "deleted instance web-1 on MarveskOP/Munich\n"
            "deleted app kob2/web 1.0.0\n"
            "1 instances and 1 applications of kob2 deleted in EU\n");
  // Asks the emulator directly, so the result does not rest on what the program printed about
  // itself.
  EXPECT_THAT(c.Emu().AppKeys("EU"), ElementsAre(emulator::AppKey{.Organization = "other", .Name = "db", .Version = "2"}));
  EXPECT_TRUE(c.Emu().InstanceKeys("EU").empty());
}

TEST(ExamplesTest, FailuresEndWithAStatusAndTheReason) {
  emulator::EmulatorOptions options;
  // Each poll sees the next state: the first gets Creating and waits on, the second gets
  // CreateError and ends the wait, hence exactly two poll lines.
  options.InstanceStates = {"Creating", "CreateError"};
  Controller c(options);
  auto failed = c.Run(CREATE_AND_WAIT_BINARY, {"kob2", "web", "MarveskOP", "Munich"});
  EXPECT_EQ(failed.Status, 1);
  EXPECT_THAT(failed.Out, HasSubstr("poll 1: Creating (creating)\npoll 2: CreateError (failed)\n"));
  EXPECT_EQ(failed.Err, "create_and_wait: instance entered error state: CreateError\n");

  struct Row {
    const char* binary;
    std::vector<std::string> args;
    bool withToken;
    const char* wantErr;
  };
  const std::vector<Row> rows = {
      // An empty organization would match everyone's resources.
      {CLEANUP_ORG_BINARY, {""}, true, "usage: cleanup_org"},
      {LIST_APPS_BINARY, {"kob2"}, false, "list_apps: set VEXLO_BASE_URL and VEXLO_TOKEN"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.binary);
    auto run = c.Run(row.binary, row.args, row.withToken);
    // The examples return 2 for bad arguments or missing settings, and 1 when a call or the wait
    // fails, as above.
    EXPECT_EQ(run.Status, 2);
    EXPECT_THAT(run.Err, HasSubstr(row.wantErr));
  }
  // The one left is kob2/web: create_and_wait made it before its wait failed and does not remove
  // it on failure.
  EXPECT_EQ(c.Emu().AppKeys("EU").size(), 1u);  // the clean-up deleted nothing
}

}  // namespace
}  // namespace tolvane
