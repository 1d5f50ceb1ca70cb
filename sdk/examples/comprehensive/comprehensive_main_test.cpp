// Runs the demonstration binary with chosen environments and checks its
// start-up: the authentication mode, the fatal message, what it sends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/matchers.hpp"
#include "testing/process.hpp"
#include "testing/scripted_server.hpp"

namespace {

using namespace tolvane::testing::matchers;
using tolvane::testing::ProcessOptions;
using tolvane::testing::ProgramRun;
using tolvane::testing::RunProgram;

// Runs the program with the current environment minus the VEXLO_ variables,
// plus `env`.
ProgramRun runProgram(const std::map<std::string, std::string>& env) {
  ProcessOptions o;
  o.Env = env;
  o.Drop = tolvane::testing::VexloVariable;
  ProgramRun run = RunProgram(COMPREHENSIVE_BINARY, o);
  EXPECT_EQ(run.StartError, "");
  EXPECT_FALSE(run.TimedOut) << "did not finish within a minute";
  return run;
}

constexpr const char* kAuthRequired =
    "Authentication required: Set either VEXLO_TOKEN or both VEXLO_USERNAME and VEXLO_PASSWORD\n";

// "YYYY/MM/DD hh:mm:ss " before the message, and nothing else.
void expectLogLine(const std::string& stderrText, const std::string& message) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  ASSERT_GE(stderrText.size(), kShape.size()) << stderrText;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = stderrText[i];
    const bool ok = kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kShape[i];
    ASSERT_TRUE(ok) << "bad date-time prefix: " << stderrText;
  }
  EXPECT_EQ(stderrText.substr(kShape.size()), message);
}

TEST(ProgramTest, WithoutCredentialsFailsBeforeAnyOutputOrRequest) {
  tolvane::testing::ScriptedServer server;
  const std::string url = server.BaseURL();
  // Each of these lacks a usable credential; an empty value counts as unset.
  const std::vector<std::map<std::string, std::string>> envs = {
      {{"VEXLO_BASE_URL", url}},
      {{"VEXLO_BASE_URL", url}, {"VEXLO_TOKEN", ""}},
      {{"VEXLO_BASE_URL", url}, {"VEXLO_USERNAME", "u"}},
      {{"VEXLO_BASE_URL", url}, {"VEXLO_PASSWORD", "p"}},
      {{"VEXLO_BASE_URL", url}, {"VEXLO_TOKEN", ""}, {"VEXLO_USERNAME", "u"}, {"VEXLO_PASSWORD", ""}},
  };
  for (const auto& env : envs) {
    SCOPED_TRACE(testing::PrintToString(env));
    ProgramRun run = runProgram(env);
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, "");
    expectLogLine(run.Err, kAuthRequired);
  }
  EXPECT_THAT(server.Requests(), ::testing::IsEmpty());
}

TEST(ProgramTest, TokenWinsOverUserNameAndPassword) {
  tolvane::testing::ScriptedServer server;
  ProgramRun run = runProgram({{"VEXLO_BASE_URL", server.BaseURL() + "//"},
                               {"VEXLO_TOKEN", "tok"},
                               {"VEXLO_USERNAME", "u"},
                               {"VEXLO_PASSWORD", "p"}});
  EXPECT_THAT(run.Out, StartsWith("🔐 Using Bearer token authentication\n"
                                  "🚀 Starting comprehensive Vexlo workflow demonstration\n"
                                  "Organization: kob2, Region: EU\n\n"));
  EXPECT_THAT(run.Out, Not(HasSubstr("username/password")));
  for (const auto& req : server.Requests()) {
    EXPECT_NE(req.Path, "/api/v1/login");
    EXPECT_THAT(req.Path, StartsWith("/api/v1/auth/ctrl/"));  // one "/" after the trimmed base URL
    EXPECT_EQ(req.GetHeader("Authorization"), "Bearer tok");
  }
}

TEST(ProgramTest, UserNameAndPasswordSelectTheLogin) {
  tolvane::testing::ScriptedServer server;
  server.Script("/api/v1/login", {tolvane::testing::Reply(200, R"({"token":"t"})")});
  ProgramRun run = runProgram({{"VEXLO_BASE_URL", server.BaseURL()}, {"VEXLO_USERNAME", "u"}, {"VEXLO_PASSWORD", "p"}});
  EXPECT_THAT(run.Out, StartsWith("🔐 Using username/password authentication\n"
                                  "🚀 Starting comprehensive Vexlo workflow demonstration\n"));
  EXPECT_THAT(run.Out, Not(HasSubstr("Bearer token")));
  // However far the workflow gets, it logs in at most once and uses that token.
  EXPECT_LE(server.Requests("/api/v1/login").size(), 1U);
  for (const auto& req : server.Requests()) {
    if (req.Path != "/api/v1/login") {
      EXPECT_EQ(req.GetHeader("Authorization"), "Bearer t");
    }
  }
}

}  // namespace
