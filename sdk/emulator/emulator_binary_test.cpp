// The vexlo-emulator program: started without a shell, ended by its PID, at
// once or after its drain.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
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
  tolvane::testing::ProcessOptions o;
  o.Args = std::move(args);
  o.Env = std::move(env);
  o.Drop = tolvane::testing::EmulatorVariable;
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
  Process p = startEmulator({"--port", "0", "--token", "bin-token", "--drain", "0"});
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

  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(10s), 0);  // a normal exit, not the timeout's kill or a signal
  EXPECT_FALSE(p.TimedOut()) << "did not stop on SIGTERM";
  EXPECT_EQ(p.Out(), url + "\n");  // nothing else on standard output
  const std::string log = p.Err();
  EXPECT_THAT(log,
              ::testing::ContainsRegex(
                  R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} POST /api/v1/auth/ctrl/ShowCloudlet 200 )"));
  EXPECT_THAT(log, Not(HasSubstr("bin-token")));
}

// On SIGTERM it drains: the probe gets 503 while every request is still
// served, one in flight included, and it stops once the drain is over; a
// second signal ends the drain. A small drain, and a request in flight that
// a latency fault holds for part of it.
TEST(EmulatorBinary, DrainsOnSIGTERMBeforeItStops) {
  const std::string show = R"({"cloudlet":{"key":{"organization":"MarveskOP","name":"Munich"}},"region":"EU"})";
  test::HttpRequest call;
  call.Token = "t";
  test::HttpRequest get;
  get.Method = "GET";
  auto probeUntilStopping = [&](const std::string& url) {
    for (int i = 0; i < 1000; ++i) {
      if (test::Send(url + "/_emulator/ready", "", get).Status == 503) return true;
    }
    return false;
  };

  Process p = startEmulator({"--port", "0", "--token", "t", "--drain", "700ms", "--fault-rate", "1", "--faults",
                             "latency", "--latency", "300ms"});
  const std::string url = firstLine(p);
  ASSERT_FALSE(url.empty()) << p.Err();
  ASSERT_EQ(test::Send(url + "/_emulator/ready", "", get).Status, 200);
  test::HttpReply slow;
  std::thread inFlight([&] { slow = test::Send(url + "/api/v1/auth/ctrl/ShowCloudlet", show, call); });
  EXPECT_TRUE(p.Signal(SIGTERM));
  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_TRUE(probeUntilStopping(url));
  const auto during = test::Send(url + "/api/v1/auth/ctrl/ShowCloudlet", show, call);
  EXPECT_EQ(during.Status, 200) << during.Error;
  inFlight.join();
  EXPECT_EQ(slow.Status, 200) << slow.Error;
  EXPECT_EQ(p.Wait(10s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 700ms);
  EXPECT_THAT(p.Err(), HasSubstr("vexlo-emulator: received SIGTERM, not ready, stopping in 700ms\n"));
  EXPECT_THAT(p.Err(), HasSubstr("vexlo-emulator: stopping\n"));

  Process second = startEmulator({"--port", "0", "--token", "t", "--drain", "10m"});
  const std::string url2 = firstLine(second);
  ASSERT_FALSE(url2.empty()) << second.Err();
  ASSERT_TRUE(second.Signal(SIGTERM));
  EXPECT_TRUE(probeUntilStopping(url2));
  ASSERT_TRUE(second.Signal(SIGTERM));
  EXPECT_EQ(second.Wait(10s), 0);
  EXPECT_FALSE(second.TimedOut()) << "a second SIGTERM did not end the drain";
}

TEST(EmulatorBinary, LogsInWithThePasswordFromTheEnvironmentAndStopsOnSIGINT) {
  Process p = startEmulator({"--username", "alice"}, {{"VEXLO_EMULATOR_PASSWORD", "env-secret"}});
  const std::string url = firstLine(p);
  ASSERT_FALSE(url.empty()) << p.Err();
  EXPECT_EQ(test::Send(url + "/api/v1/login", R"({"username":"alice","password":"env-secret"})").Status, 200);
  EXPECT_EQ(test::Send(url + "/api/v1/login", R"({"username":"alice","password":"nope"})").Status, 401);
  ASSERT_TRUE(p.Signal(SIGINT));
  EXPECT_EQ(p.Wait(4s), 0);  // at once: SIGINT does not wait out the default drain of 5s
  EXPECT_FALSE(p.TimedOut()) << "did not stop on SIGINT";
  EXPECT_THAT(p.Err(), Not(HasSubstr("env-secret")));
}

TEST(EmulatorBinary, RefusesToStartWithoutCredentialsAndExplainsItsFlags) {
  Process none = startEmulator({"--port", "0"});
  EXPECT_EQ(none.Wait(10s), 2);
  EXPECT_EQ(none.Out(), "");
  EXPECT_THAT(none.Err(), HasSubstr("no credentials"));

  Process help = startEmulator({"--help"});
  EXPECT_EQ(help.Wait(10s), 0);
  const std::string usage = help.Out();
  for (const char* flag :
       {"--listen", "--port", "--tls-cert", "--token", "--password-file", "VEXLO_EMULATOR_PASSWORD", "--ready-after",
        "--reply-form", "--fault-rate", "--faults", "--seed", "--allow-anonymous", "--record", "--drain"}) {
    EXPECT_THAT(usage, HasSubstr(flag));
  }

  Process busy = startEmulator({"--port", "0", "--token", "t", "--tls-cert", "/nonexistent", "--tls-key", "/nonexistent"});
  EXPECT_EQ(busy.Wait(10s), 1);
  EXPECT_THAT(busy.Err(), HasSubstr("TLS"));
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Logins good and bad, calls with the static token, the login's token and a
// wrong one, and the page's data: no secret reaches the record, the page or
// the log.
TEST(EmulatorBinary, RecordsEachRequestWithNoSecretInTheFileThePageOrTheLog) {
  const auto record = std::filesystem::temp_directory_path() / ("emulator_record." + std::to_string(getpid()));
  std::filesystem::remove(record);
  Process p = startEmulator({"--port", "0", "--token", "static-bin-tok", "--username", "alice", "--record",
                             record.string(), "--drain", "0"},
                            {{"VEXLO_EMULATOR_PASSWORD", "pw-env-secret"}});
  const std::string url = firstLine(p);
  ASSERT_FALSE(url.empty()) << p.Err();

  auto login = test::Send(url + "/api/v1/login", R"({"username":"alice","password":"pw-env-secret"})");
  ASSERT_EQ(login.Status, 200) << login.Body;
  const std::string prefix = R"({"token":")";
  ASSERT_EQ(login.Body.rfind(prefix, 0), 0u) << login.Body;
  const std::string issued = login.Body.substr(prefix.size(), login.Body.size() - prefix.size() - 2);
  ASSERT_EQ(issued.size(), 48u);
  EXPECT_EQ(test::Send(url + "/api/v1/login", R"({"username":"alice","password":"wrong-guess-pw"})").Status, 401);
  EXPECT_EQ(test::Send(url + "/api/v1/login", R"({"username":"alice","password":"typo-pw)").Status, 400);

  test::HttpRequest withIssued, withStatic, withWrong;
  withIssued.Token = issued;
  withStatic.Token = "static-bin-tok";
  withWrong.Token = "bad-bearer-tok";
  // The static token also inside a body, where only its being known finds it.
  EXPECT_EQ(test::Send(url + "/api/v1/auth/ctrl/CreateApp",
                       R"({"region":"EU","app":{"key":{"organization":"o","name":"static-bin-tok","version":"1"}}})",
                       withIssued)
                .Status,
            200);
  EXPECT_EQ(test::Send(url + "/api/v1/auth/ctrl/ShowApp", R"({"region":"EU","app":{"key":{"organization":"o"}}})",
                       withStatic)
                .Status,
            200);
  EXPECT_EQ(test::Send(url + "/api/v1/auth/ctrl/ShowApp", R"({"region":"EU","note":"bad-bearer-tok"})", withWrong)
                .Status,
            401);

  test::HttpRequest get = withIssued;
  get.Method = "GET";
  // A record is kept once its reply is out, which may be after the client
  // has it and sent the next request.
  test::HttpReply recent;
  for (int i = 0; i < 200; ++i) {
    recent = test::Send(url + "/_emulator/requests", "", get);
    size_t records = 0;
    for (size_t at = recent.Body.find(R"("seq":)"); at != std::string::npos; at = recent.Body.find(R"("seq":)", at + 1)) {
      ++records;
    }
    if (recent.Status != 200 || records == 6) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(recent.Status, 200);
  test::HttpRequest anonymous;
  anonymous.Method = "GET";
  EXPECT_EQ(test::Send(url + "/_emulator/requests", "", anonymous).Status, 401);
  get.Token = "bad-bearer-tok";
  EXPECT_EQ(test::Send(url + "/_emulator/requests", "", get).Status, 401);

  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(10s), 0);
  const std::string file = readFile(record);
  std::filesystem::remove(record);

  // One line per request but the page's reads, each in the order sent.
  const std::vector<std::string> sent = {
      R"("method":"POST","path":"/api/v1/login","status":200)",
      R"("method":"POST","path":"/api/v1/login","status":401)",
      R"("method":"POST","path":"/api/v1/login","status":400)",
      R"("method":"POST","path":"/api/v1/auth/ctrl/CreateApp","status":200)",
      R"("method":"POST","path":"/api/v1/auth/ctrl/ShowApp","status":200)",
      R"("method":"POST","path":"/api/v1/auth/ctrl/ShowApp","status":401)",
  };
  // Lines are written as replies end, which may be after the next request
  // came; "seq" gives the order in which they came.
  std::istringstream lines(file);
  std::map<int64_t, std::string> bySeq;
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(R"("seq":)");
    ASSERT_EQ(at, 1u) << line;
    bySeq[std::stoll(line.substr(at + 6))] = line;
  }
  std::vector<std::string> got;
  for (auto& [seq, line] : bySeq) got.push_back(line);
  ASSERT_EQ(got.size(), sent.size()) << file;
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_THAT(got[i], HasSubstr(sent[i]));
  EXPECT_THAT(got[0], HasSubstr(R"(\"password\":\"xxxxx\")"));
  EXPECT_THAT(got[0], HasSubstr(R"("reply":"{\"token\":\"xxxxx\"}")"));
  EXPECT_THAT(got[3], HasSubstr(R"(\"name\":\"xxxxx\")"));
  // The page sees what the file holds.
  for (const auto& line : sent) EXPECT_THAT(recent.Body, HasSubstr(line));

  for (const std::string& secret :
       {std::string("static-bin-tok"), std::string("pw-env-secret"), issued, std::string("wrong-guess-pw"),
        std::string("typo-pw"), std::string("bad-bearer-tok")}) {
    EXPECT_THAT(file, Not(HasSubstr(secret)));
    EXPECT_THAT(recent.Body, Not(HasSubstr(secret)));
    EXPECT_THAT(p.Err(), Not(HasSubstr(secret)));
  }
}

TEST(EmulatorBinary, ARecordFileThatCannotBeOpenedStopsTheStart) {
  Process p = startEmulator({"--port", "0", "--token", "t", "--record", "/nonexistent-dir/record.jsonl"});
  EXPECT_EQ(p.Wait(10s), 1);
  EXPECT_THAT(p.Err(), HasSubstr("cannot open the request record /nonexistent-dir/record.jsonl"));
}

}  // namespace
}  // namespace tolvane::emulator
