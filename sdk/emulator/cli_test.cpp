// The emulator's command line: every flag read into its option, the defaults,
// secrets from files and the environment, and the refusal of incomplete,
// conflicting or unknown flags with the reason why.

#include "emulator/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tolvane::emulator::cli {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// An environment with the given variables and files and nothing else.
Environment fakeEnvironment(std::map<std::string, std::string> vars, std::map<std::string, std::string> files = {}) {
  Environment env;
  // The maps are captured by value, so the returned Environment stays usable after this function's
  // parameters are gone. A missing name gives nullopt rather than an empty string, which keeps an
  // unset variable apart from one set to nothing.
  env.Getenv = [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.ReadFile = [files](const std::string& path) -> Result<std::string> {
    auto it = files.find(path);
    // The path goes into the message because the refusal table looks for "cannot read /missing".
    if (it == files.end()) return Unexpected(Errorf("cannot read {}", path));
    return it->second;
  };
  return env;
}

// By default the environment is empty, so a token or password variable set on the machine running
// the tests cannot supply the credentials that a case expects to be absent.
Result<CommandLine> parse(std::vector<std::string> args, const Environment& env = fakeEnvironment({})) {
  return ParseCommandLine(args, env);
}

// Values are given both as a separate argument and after an equals sign, since both spellings must
// work. Where the defaults are checked below, the values here differ from them, so a flag that was
// parsed but never stored would show up.
TEST(ParseCommandLine, ReadsEveryFlag) {
  auto cl = parse({"--listen",
                   "127.0.0.2",
                   "--port=8443",
                   "--tls-cert",
                   "c.pem",
                   "--tls-key",
                   "k.pem",
                   "--token",
                   "t1",
                   "--token",
                   "t2",
                   "--token-ttl",
                   "30m",
                   "--ready-after",
                   "3,2s",
                   "--reply-form",
                   "stream",
                   "--no-match",
                   "not-found-status",
                   "--fault-rate",
                   "0.25",
                   "--faults",
                   "503,reset",
                   "--latency",
                   "50ms",
                   "--stall",
                   "5s",
                   "--seed",
                   "99",
                   "--fault-login",
                   "--max-body",
                   "4096",
                   "--threads",
                   "8",
                   "--instance-states",
                   "Creating,CreateError",
                   "--idle-timeout",
                   "200ms",
                   "--request-timeout",
                   "3s",
                   "--record",
                   "requests.jsonl",
                   "--drain",
                   "1.5s",
                   "--quiet"});
  // Stops the test here on a refusal, since the lines below reach into the result, which then
  // holds only an error.
  ASSERT_TRUE(cl) << cl.error().Message();
  const EmulatorOptions& o = cl->Options;
  EXPECT_EQ(o.ListenAddress, "127.0.0.2");
  EXPECT_EQ(o.Port, 8443);
  EXPECT_EQ(o.TLSCertFile, "c.pem");
  EXPECT_EQ(o.TLSKeyFile, "k.pem");
  // A repeated --token adds to the list in the order given instead of replacing the earlier one.
  EXPECT_EQ(o.Tokens, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(o.TokenTTL, 30min);
  // "3,2s" is split at the comma: three polls, then a delay of two seconds.
  EXPECT_EQ(o.ReadyAfterPolls, 3);
  EXPECT_EQ(o.ReadyAfterDelay, 2s);
  EXPECT_EQ(o.Form, ReplyForm::Stream);
  EXPECT_EQ(o.NoMatch, NoMatchReply::NotFoundStatus);
  EXPECT_EQ(o.FaultRate, 0.25);
  EXPECT_EQ(o.Faults, (std::vector<FaultKind>{FaultKind::Status503, FaultKind::Reset}));
  EXPECT_EQ(o.LatencyDuration, 50ms);
  EXPECT_EQ(o.StallDuration, 5s);
  EXPECT_EQ(o.Seed, 99u);
  EXPECT_TRUE(o.FaultLogin);
  EXPECT_EQ(o.MaxBodyBytes, 4096u);
  EXPECT_EQ(o.Threads, 8);
  EXPECT_EQ(o.InstanceStates, (std::vector<std::string>{"Creating", "CreateError"}));
  EXPECT_EQ(o.KeepAliveTimeout, 200ms);
  EXPECT_EQ(o.RequestTimeout, 3s);
  EXPECT_EQ(o.RecordFile, "requests.jsonl");
  EXPECT_TRUE(cl->Quiet);
  // Fractions are accepted in durations: 1.5s becomes 1500ms.
  EXPECT_EQ(cl->Drain, 1500ms);
}

TEST(ParseCommandLine, DefaultsMakeInstancesReadyAtTheFirstPoll) {
  auto cl = parse({"--token", "t"});
  ASSERT_TRUE(cl);
  EXPECT_EQ(cl->Options.ReadyAfterPolls, 1);
  EXPECT_EQ(cl->Options.ReadyAfterDelay, 0ns);
  EXPECT_EQ(cl->Options.Form, ReplyForm::Alternate);
  EXPECT_EQ(cl->Options.Port, 0);
  EXPECT_EQ(cl->Options.ListenAddress, "127.0.0.1");
  EXPECT_EQ(cl->Options.FaultRate, 0);
  EXPECT_EQ(cl->Drain, 5s);
  // Zero needs no unit and is valid for the drain, whereas --idle-timeout refuses it.
  auto noDrain = parse({"--token", "t", "--drain", "0"});
  ASSERT_TRUE(noDrain);
  EXPECT_EQ(noDrain->Drain, 0ns);

  // A duration without a count also changes the poll count, from its default of 1 to 0, so the
  // delay alone is left as the condition.
  auto delayOnly = parse({"--token", "t", "--ready-after", "500ms"});
  ASSERT_TRUE(delayOnly);
  EXPECT_EQ(delayOnly->Options.ReadyAfterPolls, 0);
  EXPECT_EQ(delayOnly->Options.ReadyAfterDelay, 500ms);
}

TEST(ParseCommandLine, TakesSecretsFromFilesAndTheEnvironment) {
  // The file contents check the trimming: of "from-file\r\nignored" only the first line counts,
  // without its carriage return. Both variables are set as well, so each parse below also shows
  // how they combine with the flags.
  const auto env = fakeEnvironment({{"VEXLO_EMULATOR_PASSWORD", "from-env"}, {"VEXLO_EMULATOR_TOKEN", "env-token"}},
                                   {{"/run/pw", "from-file\r\nignored"}, {"/run/token", "file-token\n"}});
  auto fromFile = parse({"--username", "u", "--password-file", "/run/pw", "--token-file", "/run/token"}, env);
  ASSERT_TRUE(fromFile) << fromFile.error().Message();
  EXPECT_EQ(fromFile->Options.Password, "from-file");
  // Tokens accumulate, the file's before the environment's, while there is a single password, for
  // which the file wins over the variable.
  EXPECT_EQ(fromFile->Options.Tokens, (std::vector<std::string>{"file-token", "env-token"}));

  auto fromFlag = parse({"--username", "u", "--password", "flag"}, env);
  ASSERT_TRUE(fromFlag);
  EXPECT_EQ(fromFlag->Options.Password, "flag");  // a flag wins over the environment

  // With neither --password nor --password-file, the variable supplies the password that
  // --username requires.
  auto fromEnv = parse({"--username", "u"}, env);
  ASSERT_TRUE(fromEnv);
  EXPECT_EQ(fromEnv->Options.Password, "from-env");
}

TEST(ParseCommandLine, RefusesIncompleteOrWrongFlags) {
  // One refused command line and a part of the message it must give. Matching a part leaves the
  // rest of the wording free to change.
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  // Most rows carry a valid --token so that the missing-credentials check cannot be what refuses
  // them. The near misses matter: port 70000 is past the 16-bit limit of 65535, 80x starts with a
  // valid number, and "1,2" differs from the accepted "3,2s" form in lacking a unit on its delay.
  const std::vector<Case> cases = {
      {{}, "no credentials"},
      {{"--username", "u"}, "needs a password"},
      {{"--password", "p", "--token", "t"}, "needs --username"},
      {{"--username", "u", "--password", "p", "--password-file", "/f"}, "not both"},
      {{"--username", "u", "--password-file", "/missing"}, "cannot read /missing"},
      {{"--token", ""}, "must not be empty"},
      {{"--token"}, "--token: 1 required T missing"},
      {{"--token", "t", "--port", "70000"}, "invalid number"},
      {{"--token", "t", "--port", "80x"}, "invalid number"},
      {{"--token", "t", "--fault-rate", "1.5"}, "from 0 to 1"},
      {{"--token", "t", "--faults", "503,boom"}, "unknown fault kind \"boom\""},
      {{"--token", "t", "--reply-form", "xml"}, "not array, stream or alternate"},
      {{"--token", "t", "--ready-after", "1,2"}, "--ready-after"},
      {{"--token", "t", "--latency", "fast"}, "invalid duration"},
      {{"--token", "t", "--instance-states", "Creating,,Ready"}, "empty state"},
      {{"--token", "t", "--idle-timeout", "0"}, "above zero"},
      {{"--token", "t", "--drain", "-1s"}, "--drain: invalid duration"},
      {{"--token", "t", "--tls-cert", "c.pem"}, "go together"},
      {{"--token", "t", "--allow-anonymous=yes"}, "disallowed flag override"},
      {{"--token", "t", "--frobnicate"}, "not expected: --frobnicate"},
      {{"--token", "t", "--fault-rate", ""}, "from 0 to 1"},
      {{"--token", "t", "--state", ""}, "--state: the file name must not be empty"},
      {{"--token", "t", "--load", "/nonexistent/seed.yaml"}, "/nonexistent/seed.yaml: cannot read it"},
  };
  for (const auto& c : cases) {
    auto cl = parse(c.args);
    // An accepted row ends the whole test, as there is no error to read from it; the printed
    // reason tells which row it was.
    ASSERT_FALSE(cl) << c.reason;
    EXPECT_THAT(cl.error().Message(), HasSubstr(c.reason));
  }
  // The counterpart of the empty command line in the table: this flag alone stands in for
  // credentials.
  auto anonymous = parse({"--allow-anonymous"});
  ASSERT_TRUE(anonymous);
  EXPECT_TRUE(anonymous->Options.AllowAnonymous);
  // Asking for help wins over any other flag, wherever it stands.
  for (const auto& args : {std::vector<std::string>{"--bogus", "-h"}, std::vector<std::string>{"--help", "--bogus"}}) {
    // Neither command line has credentials and both hold an unknown flag, so help must be
    // recognised before either is refused.
    auto help = parse(args);
    ASSERT_TRUE(help) << help.error().Message();
    EXPECT_TRUE(help->Help);
  }
}

TEST(ParseCommandLine, ReadsTheSeedAndTheStateFile) {
  // A real file is needed, because --load does not go through the fake ReadFile: the parse below
  // succeeds with an environment that has no files. The process ID in the name keeps test
  // processes running at the same time apart.
  const std::string seed =
      (std::filesystem::temp_directory_path() / ("emulator-cli-seed-" + std::to_string(::getpid()) + ".json")).string();
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before the parser opens it.
  std::ofstream(seed) << R"({"kind":"Cloudlet","region":"US","key":{"organization":"o","name":"c"}})";
  auto cl = parse({"--token", "t", "--load", seed, "--load", seed, "--state", "state.db"});
  // Removed before the assertions, since a failing ASSERT returns at once and would leave the file
  // behind. The parser has finished reading by then.
  std::filesystem::remove(seed);
  // Records from several --load flags are put together, and a key that occurs again is refused,
  // not merged or overwritten.
  ASSERT_FALSE(cl);  // the same record twice
  EXPECT_THAT(cl.error().Message(), HasSubstr("twice"));

  std::ofstream(seed) << R"({"kind":"Cloudlet","region":"US","key":{"organization":"o","name":"c"}})";
  cl = parse({"--token", "t", "--load", seed, "--state", "state.db"});
  std::filesystem::remove(seed);
  ASSERT_TRUE(cl) << cl.error().Message();
  // InitialState is set only when something was loaded, so it is checked before its records are
  // read.
  ASSERT_TRUE(cl->Options.InitialState);
  ASSERT_EQ(cl->Options.InitialState->Records.size(), 1U);
  EXPECT_EQ(cl->Options.InitialState->Records[0].Region, "US");
  EXPECT_EQ(cl->Options.StateFilePath, "state.db");
  EXPECT_FALSE(parse({"--token", "t"})->Options.InitialState);  // the default cloudlets
}

}  // namespace
}  // namespace tolvane::emulator::cli
