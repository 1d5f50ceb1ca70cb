// End to end, in real time: the demonstration program against the emulator
// program, both started without a shell and ended by their PIDs, in token
// mode, in login mode and with a refused token; and the library over HTTPS
// against the emulator with a certificate made for the test.

#include "report_test_support.hpp"

#include "tolvane/emulator/emulator.hpp"
#include "testing/matchers.hpp"
#include "testing/process.hpp"
#include "testing/test_certificate.hpp"
#include "tolvane/v2/tolvane.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tolvane::examples {
namespace {

using namespace std::chrono_literals;
using namespace tolvane::testing::matchers;
using testing::kDemoReport;
using testing::ReportLines;
using testing::WithSortedUsage;
using SteadyClock = std::chrono::steady_clock;

using tolvane::testing::Process;
using tolvane::testing::ProcessOptions;

// Our environment without the VEXLO_ variables, plus env.
ProcessOptions withoutVexloVariables(std::vector<std::string> args, std::map<std::string, std::string> env) {
  ProcessOptions o;
  o.Args = std::move(args);
  o.Env = std::move(env);
  o.Drop = tolvane::testing::VexloVariable;
  return o;
}

// The emulator program on a free port, stopped at once by SIGTERM (no drain);
// its first output line is its base URL.
struct EmulatorProcess {
  explicit EmulatorProcess(std::vector<std::string> flags, std::map<std::string, std::string> env)
      : process(VEXLO_EMULATOR_BINARY, withoutVexloVariables(
                                           [&] {
                                             std::vector<std::string> args{"--listen", "127.0.0.1", "--port", "0",
                                                                           "--drain", "0"};
                                             args.insert(args.end(), flags.begin(), flags.end());
                                             return args;
                                           }(),
                                           std::move(env))) {
    if (auto line = process.WaitForOutLine([](const std::string& l) { return !l.empty(); }, 10s)) URL = line->Text;
  }
  ~EmulatorProcess() { process.Terminate(); }

  // The arrival of each request line for path in its log.
  [[nodiscard]] std::vector<SteadyClock::time_point> RequestTimes(std::string_view path) const {
    std::vector<SteadyClock::time_point> out;
    const std::string needle = "POST " + std::string(path) + " ";
    for (const auto& l : process.ErrLines()) {
      if (l.Text.find(needle) != std::string::npos) out.push_back(l.At);
    }
    return out;
  }

  Process process;
  std::string URL;
};

struct DemoRun {
  int status = -1;
  std::string out, err;
  SteadyClock::time_point started;
};

DemoRun runDemo(const std::map<std::string, std::string>& env) {
  Process demo(COMPREHENSIVE_BINARY, withoutVexloVariables({}, env));
  EXPECT_EQ(demo.StartError(), "");
  DemoRun run;
  run.started = demo.Started();
  run.status = demo.Wait(60s);
  run.out = demo.Out();
  run.err = demo.Err();
  return run;
}

// A temporary file holding text, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    std::string name = ::testing::TempDir() + "e2e-secret-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd >= 0) {
      path_ = name;
      const ssize_t n = write(fd, text.data(), text.size());
      (void)n;
      close(fd);
    }
  }
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Whether text holds a run of n lower-case hexadecimal digits.
bool hasHexRun(std::string_view text, std::size_t n) {
  std::size_t run = 0;
  for (char ch : text) {
    run = ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) ? run + 1 : 0;
    if (run >= n) return true;
  }
  return false;
}

// Whether line starts with the standard logger's "YYYY/MM/DD hh:mm:ss ".
bool hasDateTimePrefix(std::string_view line) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

// A token of our own for each run, so that a leak of it can be searched for.
std::string freshToken(std::string_view tag) {
  return std::string(tag) + "-" + std::to_string(getpid()) + "-" +
         std::to_string(SteadyClock::now().time_since_epoch().count());
}

// The demonstration's report with the authentication line of a mode.
std::vector<std::string> expectedReport(std::string authLine) {
  auto lines = ReportLines(kDemoReport);
  lines.front() = std::move(authLine);
  return WithSortedUsage(lines);
}

// Every controller call of a run is logged as a request and a response block.
void expectLogBlocks(const std::string& err) {
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto at = err.find(needle); at != std::string::npos; at = err.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("=== HTTP REQUEST ===\n"), 13U);  // one poll: Ready at once
  EXPECT_EQ(count("=== HTTP RESPONSE ===\n"), 13U);
  EXPECT_THAT(err, HasSubstr("CreateApp: kob2/edge-app-demo version 1.0.0 created successfully"));
}

TEST(EndToEndTest, TokenModeRunsTheWholeWorkflow) {
  const std::string token = freshToken("e2e-token");
  EmulatorProcess emu({}, {{"VEXLO_EMULATOR_TOKEN", token}});
  ASSERT_THAT(emu.URL, StartsWith("http://127.0.0.1:"));

  const DemoRun run = runDemo({{"VEXLO_BASE_URL", emu.URL}, {"VEXLO_TOKEN", token}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(WithSortedUsage(ReportLines(run.out)),
              ElementsAreArray(expectedReport("🔐 Using Bearer token authentication")));
  expectLogBlocks(run.err);
  EXPECT_THAT(run.err, Not(HasSubstr(token)));
  EXPECT_THAT(run.out, Not(HasSubstr(token)));

  // No poll before the first tick, one real period after the start.
  emu.process.Terminate();
  const auto polls = emu.RequestTimes("/api/v1/auth/ctrl/ShowAppInst");
  ASSERT_FALSE(polls.empty()) << emu.process.Err();
  EXPECT_GE(polls.front() - run.started, 10s);
}

TEST(EndToEndTest, LoginModeKeepsPasswordAndTokenOutOfTheOutput) {
  const std::string password = freshToken("e2e-password");
  TempFile passwordFile(password + "\n");
  ASSERT_FALSE(passwordFile.Path().empty());
  EmulatorProcess emu({"--username", "demo-user", "--password-file", passwordFile.Path()}, {});
  ASSERT_THAT(emu.URL, StartsWith("http://127.0.0.1:"));

  const DemoRun run =
      runDemo({{"VEXLO_BASE_URL", emu.URL}, {"VEXLO_USERNAME", "demo-user"}, {"VEXLO_PASSWORD", password}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(WithSortedUsage(ReportLines(run.out)),
              ElementsAreArray(expectedReport("🔐 Using username/password authentication")));
  expectLogBlocks(run.err);
  // The emulator issues tokens of 48 hexadecimal digits.
  for (const std::string* text : {&run.out, &run.err}) {
    EXPECT_THAT(*text, Not(HasSubstr(password)));
    EXPECT_FALSE(hasHexRun(*text, 48));
  }
  emu.process.Terminate();
  EXPECT_EQ(emu.RequestTimes("/api/v1/login").size(), 1U) << emu.process.Err();
}

// A refused credential ends the run at step 1: exit status 1, the failure as
// the last line of the standard logger, no closing lines.
TEST(EndToEndTest, FailedWorkflowExitsWithTheError) {
  const std::string wrongToken = freshToken("e2e-wrong");
  EmulatorProcess emu({}, {{"VEXLO_EMULATOR_TOKEN", freshToken("e2e-right")}});
  ASSERT_THAT(emu.URL, StartsWith("http://127.0.0.1:"));

  const DemoRun run = runDemo({{"VEXLO_BASE_URL", emu.URL}, {"VEXLO_TOKEN", wrongToken}});
  EXPECT_EQ(run.status, 1);
  auto want = ReportLines(kDemoReport);
  want.erase(std::find(want.begin(), want.end(), "1️⃣  Creating application...") + 1, want.end());
  EXPECT_THAT(ReportLines(run.out), ElementsAreArray(want));

  const auto errLines = ReportLines(run.err);
  ASSERT_FALSE(errLines.empty());
  const std::string& last = errLines.back();
  EXPECT_TRUE(hasDateTimePrefix(last)) << last;
  const std::string message = last.substr(std::min<std::size_t>(last.size(), 20));
  EXPECT_THAT(message, StartsWith(R"(Workflow failed: failed to create app: API error: {"status_code":401,)"
                                  R"("messages":["CreateApp failed with status 401",)"));
  EXPECT_THAT(message, ::testing::EndsWith("]}"));
  EXPECT_THAT(run.err, Not(HasSubstr(wrongToken)));
}

// The library over HTTPS: trusting the test's certificate makes the calls
// work; without that trust they fail on the certificate.
TEST(EndToEndTest, HttpsWithATrustedCertificate) {
  tolvane::testing::TestCertificate cert;
  emulator::EmulatorOptions opts;
  opts.Tokens = {"tls-token"};
  opts.TLSCertPEM = cert.PEM();
  opts.TLSKeyPEM = cert.KeyPEM();
  emulator::Emulator emu(opts);
  ASSERT_THAT(emu.Start(), IsOk());
  ASSERT_THAT(emu.BaseURL(), StartsWith("https://127.0.0.1:"));

  auto trusting = std::make_shared<HTTPClient>();
  trusting->CAPem = cert.PEM();
  auto client = NewClient(emu.BaseURL(), WithHTTPClient(trusting), WithAuthProvider(NewStaticTokenProvider("tls-token")));
  const Context ctx = Background();
  NewAppInput input;
  input.Region = "EU";
  input.App.Key = AppKey{.Organization = "kob2", .Name = "tls-app", .Version = "1"};
  input.App.Deployment = "kubernetes";
  input.App.ImageType = "ImageTypeDocker";
  input.App.ImagePath = "https://docker.io/library/nginx:latest";
  input.App.DefaultFlavor.Name = "EU.small";
  ASSERT_THAT(client->CreateApp(ctx, input), IsOk());
  auto app = client->ShowApp(ctx, input.App.Key, "EU");
  ASSERT_THAT(app, IsOk());
  EXPECT_EQ(app->Key.Name, "tls-app");
  auto cloudlets = client->ShowCloudlets(ctx, CloudletKey{.Organization = "MarveskOP", .Name = "Munich"}, "EU");
  ASSERT_THAT(cloudlets, IsOk());
  ASSERT_EQ(cloudlets->size(), 1U);
  EXPECT_DOUBLE_EQ((*cloudlets)[0].Location.Latitude, 48.1351);
  EXPECT_THAT(client->DeleteApp(ctx, input.App.Key, "EU"), IsOk());
  EXPECT_THAT(client->ShowApp(ctx, input.App.Key, "EU"), MessageHasSubstr("resource not found"));

  RetryOptions once = DefaultRetryOptions();
  once.MaxRetries = 0;
  auto untrusting = NewClient(emu.BaseURL(), WithAuthProvider(NewStaticTokenProvider("tls-token")),
                              WithRetryOptions(once));
  const Error err = untrusting->CreateApp(ctx, input);
  EXPECT_THAT(err, MessageHasSubstr("CreateApp failed: HTTP request failed: "));
  EXPECT_THAT(err, MessageHasSubstr("certificate")) << err.Message();
  EXPECT_EQ(emu.RequestCount("/api/v1/auth/ctrl/CreateApp"), 1);  // the refused call never reached it
}

}  // namespace
}  // namespace tolvane::examples
