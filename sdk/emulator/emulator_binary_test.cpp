// The vexlo-emulator program: started without a shell, ended by its PID.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "emulator/test_http.hpp"
#include "testing/process.hpp"

namespace tolvane::emulator {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using tolvane::testing::Process;
using namespace std::chrono_literals;

// vexlo-emulator with args, in our environment without the emulator's own
// variables, plus env.
Process startEmulator(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  // Args and Env are moved in because both parameters were taken by value and are not used again.
  tolvane::testing::ProcessOptions o;
  o.Args = std::move(args);
  o.Env = std::move(env);
  // rfind from position 0 can match only at the start, which makes this a prefix test. An
  // inherited VEXLO_EMULATOR_PASSWORD would otherwise reach the run that must fail for want of
  // credentials.
  o.Drop = [](std::string_view name) { return name.rfind("VEXLO_EMULATOR_", 0) == 0; };
  return Process(VEXLO_EMULATOR_BINARY, o);
}

// The first line on standard output.
std::string firstLine(Process& p) {
  // The predicate accepts whatever line comes first. If none arrives within 10 seconds the result
  // is an empty string, which the callers' URL checks then report.
  const auto line = p.WaitForOutLine([](const std::string&) { return true; }, 10s);
  return line ? line->Text : "";
}

TEST(EmulatorBinary, PrintsItsBaseURLFirstAndStopsOnSIGTERM) {
  // Port 0 lets the system pick a free port, so the printed URL is the only way to learn it.
  Process p = startEmulator({"--port", "0", "--token", "bin-token"});
  ASSERT_GT(p.Pid(), 0) << p.StartError();
  const std::string url = firstLine(p);
  ASSERT_THAT(url, ::testing::MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+)"));

  test::HttpRequest r;
  r.Token = "bin-token";
  const auto reply =
      test::Send(url + "/api/v1/auth/ctrl/ShowCloudlet",
                 R"({"cloudlet":{"key":{"organization":"MarveskOP","name":"Munich"}},"region":"EU"})", r);
  EXPECT_EQ(reply.Status, 200) << reply.Error;
  EXPECT_THAT(reply.Body, HasSubstr("CloudletStateReady"));

  // Wait comes before Out and Err are read, so the comparisons below see the output of the whole
  // run.
  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(10s), 0);  // a normal exit, not the timeout's kill or a signal
  EXPECT_FALSE(p.TimedOut()) << "did not stop on SIGTERM";
  EXPECT_EQ(p.Out(), url + "\n");  // nothing else on standard output
  const std::string log = p.Err();
  EXPECT_THAT(log,
              ::testing::ContainsRegex(
                  R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} POST /api/v1/auth/ctrl/ShowCloudlet 200 )"));
  // The token was on the command line and in the request, and neither may carry it into the log.
  EXPECT_THAT(log, Not(HasSubstr("bin-token")));
}

TEST(EmulatorBinary, LogsInWithThePasswordFromTheEnvironmentAndStopsOnSIGINT) {
  Process p = startEmulator({"--username", "alice"}, {{"VEXLO_EMULATOR_PASSWORD", "env-secret"}});
  const std::string url = firstLine(p);
  ASSERT_FALSE(url.empty()) << p.Err();
  EXPECT_EQ(test::Send(url + "/api/v1/login", R"({"username":"alice","password":"env-secret"})").Status, 200);
  EXPECT_EQ(test::Send(url + "/api/v1/login", R"({"username":"alice","password":"nope"})").Status, 401);
  ASSERT_TRUE(p.Signal(SIGINT));
  EXPECT_EQ(p.Wait(10s), 0);
  EXPECT_FALSE(p.TimedOut()) << "did not stop on SIGINT";
  EXPECT_THAT(p.Err(), Not(HasSubstr("env-secret")));
}

TEST(EmulatorBinary, RefusesToStartWithoutCredentialsAndExplainsItsFlags) {
  // A port but no token, username or password: exit status 2, with nothing on standard output.
  Process none = startEmulator({"--port", "0"});
  EXPECT_EQ(none.Wait(10s), 2);
  EXPECT_EQ(none.Out(), "");
  EXPECT_THAT(none.Err(), HasSubstr("no credentials"));

  Process help = startEmulator({"--help"});
  EXPECT_EQ(help.Wait(10s), 0);
  const std::string usage = help.Out();
  // The list mixes flags with an environment variable; each needs only to occur somewhere in the
  // usage text.
  for (const char* flag :
       {"--listen", "--port", "--tls-cert", "--token", "--password-file", "VEXLO_EMULATOR_PASSWORD", "--ready-after",
        "--reply-form", "--fault-rate", "--faults", "--seed", "--allow-anonymous"}) {
    EXPECT_THAT(usage, HasSubstr(flag));
  }

  // The token gets this run past the credentials check, so it fails on the unreadable TLS files
  // instead and exits with 1, not 2.
  Process busy = startEmulator({"--port", "0", "--token", "t", "--tls-cert", "/nonexistent", "--tls-key", "/nonexistent"});
  EXPECT_EQ(busy.Wait(10s), 1);
  EXPECT_THAT(busy.Err(), HasSubstr("TLS"));
}

}  // namespace
}  // namespace tolvane::emulator
