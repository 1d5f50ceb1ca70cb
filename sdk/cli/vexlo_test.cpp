// The vexlo binary against the emulator binary: a whole lifecycle in every
// output form, the exit codes, bad input, the contexts file, where secrets
// may go, and Ctrl-C during a wait.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/matchers.hpp"
#include "testing/process.hpp"
#include "testing/scripted_server.hpp"
#include "testing/test_certificate.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tolvane::testing::matchers;
using tolvane::testing::Process;
using tolvane::testing::ProcessOptions;
using tolvane::testing::ProgramRun;
using tolvane::testing::RunProgram;
using tolvane::testing::ScriptedServer;
using tolvane::testing::TestCertificate;
namespace fs = std::filesystem;

const std::string kToken = "s3cret-token-4711";
const std::string kPassword = "pa55-w0rd-0815";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The emulator program on a free port, counting the controller requests it logs.
class Emulator {
 public:
  explicit Emulator(std::vector<std::string> flags = {})
      : process_(VEXLO_EMULATOR_BINARY, [&] {
          ProcessOptions o;
          o.Args = {"--port", "0", "--token", kToken, "--username", "ops"};
          o.Args.insert(o.Args.end(), flags.begin(), flags.end());
          o.Env = {{"VEXLO_EMULATOR_PASSWORD", kPassword}};
          o.OnErrLine = [this](std::string_view line) {
            if (line.find("/api/v1/") != std::string_view::npos) ++requests_;
          };
          return o;
        }()) {
    // The first line is the base URL.
    if (auto line = process_.WaitForOutLine([](const std::string& l) { return !l.empty(); }, 10s)) URL = line->Text;
  }

  // The controller requests it has logged so far.
  [[nodiscard]] int ControllerRequests() const { return requests_; }

  std::string URL;

 private:
  std::atomic<int> requests_{0};
  Process process_;
};

// Runs vexlo with a private config directory and none of the caller's VEXLO_ variables.
class Vexlo {
 public:
  Vexlo() = default;
  ~Vexlo() { fs::remove_all(home_); }
  Vexlo(const Vexlo&) = delete;
  Vexlo& operator=(const Vexlo&) = delete;

  ProgramRun Run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                 std::optional<std::string> stdinText = std::string()) {
    return RunProgram(VEXLO_BINARY, Options(std::move(args), std::move(env), std::move(stdinText)), 30s);
  }

  [[nodiscard]] ProcessOptions Options(std::vector<std::string> args, std::map<std::string, std::string> env,
                                       std::optional<std::string> stdinText = std::string()) const {
    ProcessOptions o;
    o.Args = std::move(args);
    o.Env = std::move(env);
    o.Env["XDG_CONFIG_HOME"] = home_.string();
    o.Drop = [](std::string_view name) { return name.rfind("VEXLO_", 0) == 0; };
    o.Stdin = std::move(stdinText);
    return o;
  }

  [[nodiscard]] fs::path ConfigFile() const { return home_ / "vexlo" / "config.json"; }
  [[nodiscard]] const fs::path& ConfigDir() const { return home_; }

 private:
  fs::path home_ = [] {
    std::string t = (fs::temp_directory_path() / "vexlo-home-XXXXXX").string();
    return fs::path(mkdtemp(t.data()));
  }();
};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> kApp = {"--org", "kob2", "--name", "web", "--version", "1.0"};
const std::vector<std::string> kInst = {"--org", "kob2", "--name", "web-1", "--cloudlet-org", "MarveskOP",
                                        "--cloudlet", "Munich"};
const std::vector<std::string> kInstApp = {"--app-org", "kob2", "--app-name", "web", "--app-version", "1.0"};

// text with each {NAME} of vars replaced by its value.
std::string fill(std::string text, const std::map<std::string, std::string>& vars) {
  for (const auto& [name, value] : vars) {
    for (std::size_t at; (at = text.find("{" + name + "}")) != std::string::npos;) {
      text.replace(at, name.size() + 2, value);
    }
  }
  return text;
}

TEST(VexloTest, LifecycleInEveryOutputForm) {
  Emulator emu({"--ready-after", "2"});
  Vexlo v;
  const std::vector<std::string> at = {"--url", emu.URL, "--region", "EU"};
  const std::map<std::string, std::string> env = {{"VEXLO_TOKEN", kToken}};
  auto run = [&](std::vector<std::string> args, std::optional<std::string> in = std::string()) {
    return v.Run(with(args, at), env, std::move(in));
  };

  auto r = run(with({"app", "create", "--deployment", "kubernetes", "--image", "nginx", "-o", "name"}, kApp));
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "kob2/web/1.0\n");
  EXPECT_EQ(r.Err, "app kob2/web/1.0 created\n");

  r = run(with({"app", "show"}, kApp));
  EXPECT_EQ(r.Out, "ORGANIZATION   NAME   VERSION   DEPLOYMENT\nkob2           web    1.0       kubernetes\n");
  r = run(with({"app", "show", "-o", "wide", "--no-headers"}, kApp));
  EXPECT_EQ(r.Out, "kob2   web   1.0   kubernetes      nginx\n");  // no image type, no flavor
  EXPECT_THAT(r.Out, HasSubstr("nginx"));
  r = run(with({"app", "show", "-o", "json"}, kApp));
  EXPECT_THAT(r.Out, ::testing::StartsWith("{\n  \"key\": {\n    \"organization\": \"kob2\",\n"));
  const std::string appJSON = r.Out;
  r = run({"app", "list", "-o", "json", "--org", "kob2"});
  EXPECT_EQ(r.Out, "[\n" + [&] {
    std::string indented;
    std::istringstream in(appJSON);
    for (std::string line; std::getline(in, line);) indented += "  " + line + "\n";
    indented.pop_back();
    return indented;
  }() + "\n]\n");
  r = run({"app", "list", "-o", "name"});
  EXPECT_EQ(r.Out, "kob2/web/1.0\n");

  // The instance from a file in the form -o json prints, one key part overridden by its flag.
  const std::string instJSON =
      R"({"key":{"organization":"kob2","name":"web-1","cloudlet_key":{"organization":"MarveskOP","name":"Lisbon"}},)"
      R"("app_key":{"organization":"kob2","name":"web","version":"1.0"},"flavor":{"name":"EU.small"}})";
  r = run({"instance", "create", "-f", "-", "--cloudlet", "Munich", "-o", "json"}, instJSON);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_THAT(r.Out, HasSubstr("\"name\": \"Munich\""));

  r = run(with({"instance", "wait", "--interval", "100ms", "--timeout", "20s", "-o", "name"}, kInst));
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "kob2/web-1@MarveskOP/Munich\n");
  EXPECT_THAT(r.Err, HasSubstr("poll 1: state Creating (creating)"));
  EXPECT_THAT(r.Err, HasSubstr("poll 2: state Ready (ready)"));

  // On a terminal the progress is one line, rewritten in place (script(1) gives it a terminal).
  {
    std::string command = VEXLO_BINARY;
    for (const auto& a : with(with({"instance", "wait", "--interval", "100ms"}, kInst), at)) command += " '" + a + "'";
    ProcessOptions o = v.Options({"-qec", command, "/dev/null"}, env);
    const auto tty = RunProgram("/usr/bin/script", o, 30s);
    EXPECT_EQ(tty.Status, 0) << tty.All();
    EXPECT_THAT(tty.Out, HasSubstr("\r\x1b[Kpoll 1: state Ready (ready)"));
  }

  r = run(with({"instance", "show"}, kInst));
  EXPECT_EQ(r.Out,
            "ORGANIZATION   NAME    CLOUDLET-ORG   CLOUDLET   STATE\n"
            "kob2           web-1   MarveskOP      Munich     Ready\n");
  r = run(with({"instance", "show", "-o", "wide"}, kInst));
  EXPECT_THAT(r.Out, HasSubstr("kob2/web/1.0   EU.small"));
  r = run({"instance", "list", "-o", "name", "--org", "kob2"});
  EXPECT_EQ(r.Out, "kob2/web-1@MarveskOP/Munich\n");
  r = run(with({"instance", "refresh"}, kInst));
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "");

  r = run({"cloudlet", "list", "-o", "name"});
  EXPECT_EQ(r.Out, "MarveskOP/Munich\nMarveskOP/Lisbon\n");
  r = run({"cloudlet", "usage", "--org", "MarveskOP", "--name", "Munich", "-o", "json"});
  EXPECT_THAT(r.Out, HasSubstr("\"usage\": {"));
  r = run({"cloudlet", "manifest", "--org", "MarveskOP", "--name", "Munich"});
  EXPECT_THAT(r.Out, ::testing::StartsWith("ORGANIZATION   NAME     LAST-MODIFIED"));

  for (const auto& args : {with({"instance", "delete"}, kInst), with({"app", "delete"}, kApp)}) {
    r = run(args);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "");
  }
  // Empty lists: the JSON forms say so themselves, the others on standard error.
  for (const char* form : {"json", "yaml"}) {
    r = run({"app", "list", "-o", form});
    EXPECT_EQ(r.Out, "[]\n");
    EXPECT_EQ(r.Err, "");
  }
  for (const auto& [args, out] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"app", "list", "-o", "name"}, ""},
           {{"app", "list", "--no-headers"}, ""},
           {{"app", "list"}, "ORGANIZATION   NAME   VERSION   DEPLOYMENT\n"}}) {
    r = run(args);
    EXPECT_EQ(r.Out, out);
    EXPECT_EQ(r.Err, "No resources found\n");
  }
}

void expectSameData(const YAML::Node& a, const YAML::Node& b, const std::string& at = "") {
  SCOPED_TRACE(at);
  ASSERT_EQ(a.Type(), b.Type());
  if (a.IsScalar()) {
    EXPECT_EQ(a.Scalar(), b.Scalar());
  }
  ASSERT_EQ(a.size(), b.size());
  if (a.IsSequence()) {
    for (std::size_t i = 0; i < a.size(); ++i) expectSameData(a[i], b[i], at + "/" + std::to_string(i));
  }
  if (a.IsMap()) {
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      ASSERT_EQ(i->first.Scalar(), j->first.Scalar());
      expectSameData(i->second, j->second, at + "/" + i->first.Scalar());
    }
  }
}

// YAML holds what the JSON form holds, --jq filters it, --sort-by and
// --state order and pick the rows; version has the JSON forms too.
TEST(VexloTest, YAMLJQSortAndState) {
  Emulator emu({"--instance-states", "Creating"});
  Vexlo v;
  const std::vector<std::string> at = {"--url", emu.URL, "--region", "EU"};
  const std::map<std::string, std::string> env = {{"VEXLO_TOKEN", kToken}};
  auto run = [&](std::vector<std::string> args) { return v.Run(with(args, at), env); };
  // Texts that YAML would read as a number, a boolean, a mapping or a line break.
  ASSERT_EQ(run({"app", "create", "--org", "kob2", "--name", "1.0", "--version", "true", "--image", "a: b",
                 "--deployment", "line\nbreak"})
                .Status,
            0);
  ASSERT_EQ(run(with({"app", "create", "--deployment", "kubernetes"}, kApp)).Status, 0);

  auto yaml = run({"app", "list", "-o", "yaml"});
  ASSERT_EQ(yaml.Status, 0) << yaml.Err;
  EXPECT_THAT(yaml.Out,
              ::testing::StartsWith("- key:\n    organization: kob2\n    name: \"1.0\"\n    version: \"true\"\n"
                                    "  deployment: \"line\\nbreak\"\n  image_path: \"a: b\"\n"
                                    "  defaultFlavor:\n    name: \"\"\n  serverless_config: {}\n"
                                    "  required_outbound_connections: null\n"));
  // The same keys in the same order, the same texts (yaml-cpp reads both).
  const auto json = run({"app", "list", "-o", "json"});
  expectSameData(YAML::Load(yaml.Out), YAML::Load(json.Out));

  auto r = run({"app", "list", "--jq", ".[].key.name"});
  EXPECT_EQ(r.Out, "1.0\nweb\n");  // texts bare
  r = run({"app", "list", "--jq", ".[1].key"});
  EXPECT_EQ(r.Out, R"({"organization":"kob2","name":"web","version":"1.0"})"
                   "\n");
  r = run({"app", "list", "--jq", ".[] | error(\"no \" + .key.name)"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err, "vexlo: --jq: no 1.0\n");
  EXPECT_EQ(r.Out, "");

  r = run({"cloudlet", "list", "-o", "name", "--sort-by", "key.name"});
  EXPECT_EQ(r.Out, "MarveskOP/Lisbon\nMarveskOP/Munich\n");
  r = run({"cloudlet", "list", "-o", "name", "--sort-by", "location.longitude"});
  EXPECT_EQ(r.Out, "MarveskOP/Lisbon\nMarveskOP/Munich\n");  // -9.1393 before 11.582
  r = run({"cloudlet", "list", "-o", "name", "--sort-by", "num_dynamic_ips"});
  EXPECT_EQ(r.Out, "MarveskOP/Lisbon\nMarveskOP/Munich\n");  // 62 before 254
  r = run({"app", "list", "--no-headers", "--sort-by", "deployment"});
  EXPECT_THAT(r.Out, ::testing::StartsWith("kob2   web "));  // "kubernetes" before "line\nbreak"

  ASSERT_EQ(run(with({"instance", "create"}, with(kInst, kInstApp))).Status, 0);
  r = run({"instance", "list", "-o", "name", "--state", "creating"});
  EXPECT_EQ(r.Out, "kob2/web-1@MarveskOP/Munich\n");
  r = run({"instance", "list", "--state", "Ready"});
  EXPECT_EQ(r.Out, "ORGANIZATION   NAME   CLOUDLET-ORG   CLOUDLET   STATE\n");
  EXPECT_EQ(r.Err, "No resources found\n");

  r = v.Run({"version", "-o", "json"});
  EXPECT_THAT(r.Out, ::testing::MatchesRegex("\\{\n  \"vexlo\": \"[0-9.]+\",\n  \"tolvane\": \"[0-9.]+\"\n\\}\n"));
  r = v.Run({"version", "-o", "yaml"});
  EXPECT_THAT(r.Out, ::testing::MatchesRegex("vexlo: \"[0-9.]+\"\ntolvane: \"[0-9.]+\"\n"));
  r = v.Run({"version", "--jq", ".vexlo"});
  EXPECT_THAT(r.Out, ::testing::MatchesRegex("[0-9.]+\n"));
}

TEST(VexloTest, ExitCodes) {
  struct Row {
    const char* name;
    std::vector<std::string> emulatorFlags;
    std::vector<std::string> args;  // after "--url URL --region EU"
    int want;
    std::string wantErr;
  };
  const auto wait = with(with({"instance", "wait", "--interval", "50ms"}, kInst), {});
  const std::vector<Row> rows = {
      {"a call the controller refuses",
       {},
       with({"instance", "create"}, with(kInst, kInstApp)),
       1,
       "CreateAppInstance: the controller refused it (400 Bad Request): app kob2/web version 1.0 not found"},
      {"show what is not there", {}, with({"app", "show"}, kApp), 3, "resource not found"},
      {"wait on a missing instance", {}, wait, 3, "resource not found"},
      {"delete what is already gone", {}, with({"app", "delete"}, kApp), 0, ""},
      {"a failure state",
       {"--instance-states", "Creating,CreateError"},
       wait,
       4,
       "instance entered error state: CreateError; last state: CreateError"},
      {"the timeout",
       {"--instance-states", "Creating"},
       with(wait, {"--timeout", "300ms"}),
       4,
       "timeout waiting for instance to be ready after 300ms; last state: Creating"},
      {"an unknown condition", {}, with(wait, {"--for", "gone"}), 2, "--for: unknown condition \"gone\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Emulator emu(row.emulatorFlags);
    Vexlo v;
    const std::map<std::string, std::string> env = {{"VEXLO_TOKEN", kToken}};
    if (row.want == 4) {
      // An app and an instance for the wait.
      ASSERT_EQ(v.Run(with({"app", "create", "--url", emu.URL, "--region", "EU"}, kApp), env).Status, 0);
      ASSERT_EQ(v.Run(with({"instance", "create", "--url", emu.URL, "--region", "EU"}, with(kInst, kInstApp)), env)
                    .Status,
                0);
    }
    const auto r = v.Run(with({"--url", emu.URL, "--region", "EU"}, row.args), env);
    EXPECT_EQ(r.Status, row.want) << r.Err;
    EXPECT_THAT(r.Err, HasSubstr(row.wantErr));
    EXPECT_EQ(r.Out, "");
  }
}

// A failed call is told from the error's fields, with a hint where one helps:
// the controller's refusals (the emulator's and a scripted server's) and the
// failures in transport.
TEST(VexloTest, ErrorsSayWhatHappened) {
  Emulator emu;
  TestCertificate cert;
  Vexlo v;
  const fs::path certFile = v.ConfigDir() / "cert.pem";
  const fs::path keyFile = v.ConfigDir() / "key.pem";
  std::ofstream(certFile) << cert.PEM();
  std::ofstream(keyFile) << cert.KeyPEM();
  Emulator tls({"--tls-cert", certFile.string(), "--tls-key", keyFile.string()});
  const fs::path badToken = v.ConfigDir() / "bad-token";
  std::ofstream(badToken) << "not-the-token\n";
  tolvane::testing::RefusedPort refused;
  const std::string refusedURL = "http://127.0.0.1:" + std::to_string(refused.Port());
  ScriptedServer scripted;
  scripted.Script("/api/v1/auth/ctrl/ShowApp", {tolvane::testing::Reply(500, "<html>oops</html>")});
  scripted.Script("/api/v1/auth/ctrl/ShowCloudlet", {tolvane::testing::ResetConnection()});
  scripted.Script("/api/v1/auth/ctrl/ShowAppInst", {tolvane::testing::Reply(403, R"({"message":"not your org"})")});

  ASSERT_EQ(v.Run(with({"app", "create", "--url", emu.URL, "--region", "EU"}, kApp), {{"VEXLO_TOKEN", kToken}}).Status,
            0);
  // Contexts whose token is wrong and whose controller is not there.
  ASSERT_EQ(v.Run({"config", "set-context", "edge", "--url", emu.URL, "--region", "EU", "--token-stdin"}, {},
                  "not-the-token\n")
                .Status,
            0);
  ASSERT_EQ(v.Run({"config", "set-context", "gone", "--url", refusedURL, "--region", "EU", "--token-stdin"}, {}, kToken)
                .Status,
            0);

  const std::map<std::string, std::string> token = {{"VEXLO_TOKEN", kToken}};
  const std::map<std::string, std::string> vars = {{"EMU", emu.URL},
                                                   {"TLS", tls.URL},
                                                   {"REFUSED", refusedURL},
                                                   {"SCRIPTED", scripted.BaseURL()},
                                                   {"CONFIG", v.ConfigFile().string()},
                                                   {"DIR", v.ConfigDir().string()}};
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string wantErr;  // all of standard error, {NAME}s filled from vars
  };
  const std::vector<Row> rows = {
      {"a refused create", with({"app", "create", "--url", "{EMU}"}, kApp), token,
       "vexlo: CreateApp: the controller refused it (400 Bad Request): app kob2/web version 1.0 already exists\n"},
      {"a wrong token from the environment",
       {"app", "list", "--url", "{EMU}"},
       {{"VEXLO_TOKEN", "not-the-token"}},
       "vexlo: ShowApps: the controller refused the credentials (401 Unauthorized): missing, invalid or expired bearer "
       "token\n"
       "vexlo: the credentials came from VEXLO_TOKEN; set a valid token there, or unset it to use --token-file or the "
       "context's\n"},
      {"a wrong token in a file",
       {"app", "list", "--url", "{EMU}", "--token-file", "{DIR}/bad-token"},
       {},
       "vexlo: ShowApps: the controller refused the credentials (401 Unauthorized): missing, invalid or expired bearer "
       "token\n"
       "vexlo: the credentials came from --token-file {DIR}/bad-token; put a valid token into that file\n"},
      {"a wrong token in the context",
       {"app", "list", "--context", "edge"},
       {},
       "vexlo: ShowApps: the controller refused the credentials (401 Unauthorized): missing, invalid or expired bearer "
       "token\n"
       "vexlo: the credentials came from the token of context \"edge\" in {CONFIG}; vexlo config set-context edge "
       "--token-stdin replaces it\n"},
      {"a refused login",
       {"app", "list", "--url", "{EMU}"},
       {{"VEXLO_USERNAME", "ops"}, {"VEXLO_PASSWORD", "wrong"}},
       "vexlo: ShowApps: the login at {EMU} was refused (401 Unauthorized): invalid username or password\n"
       "vexlo: the credentials came from VEXLO_USERNAME (ops) and VEXLO_PASSWORD; check those two variables\n"},
      {"a refused connection",
       {"app", "list", "--url", "{REFUSED}", "--retries", "0"},
       token,
       "vexlo: ShowApps: cannot reach the controller at {REFUSED}: connection refused\n"
       "vexlo: is a controller running at {REFUSED}? The URL came from --url; give another with --url, or choose a "
       "context (vexlo config use-context NAME)\n"},
      {"a refused connection to the context's controller",
       {"cloudlet", "list", "--context", "gone", "--retries", "0"},
       {},
       "vexlo: ShowCloudlets: cannot reach the controller at {REFUSED}: connection refused\n"
       "vexlo: is a controller running at {REFUSED}? The URL came from context \"gone\" in {CONFIG}; give another "
       "with --url, or choose a context (vexlo config use-context NAME)\n"},
      {"a certificate nobody trusts",
       {"app", "list", "--url", "{TLS}", "--retries", "0"},
       token,
       "vexlo: ShowApps: cannot verify the controller at {TLS}: SSL certificate problem: self-signed certificate\n"
       "vexlo: if your own CA signed the controller's certificate, trust it with --ca-file FILE\n"},
      {"a reply that is not JSON",
       {"app", "list", "--url", "{SCRIPTED}", "--retries", "0"},
       token,
       "vexlo: ShowApps: the controller failed (500 Internal Server Error): <html>oops</html>\n"},
      {"a forbidden listing",
       {"instance", "list", "--url", "{SCRIPTED}"},
       token,
       "vexlo: ShowAppInstances: the controller refused the credentials (403 Forbidden): not your org\n"
       "vexlo: the credentials came from VEXLO_TOKEN; set a valid token there, or unset it to use --token-file or the "
       "context's\n"},
      {"a reset connection",
       {"cloudlet", "list", "--url", "{SCRIPTED}", "--retries", "0"},
       token,
       "vexlo: ShowCloudlets: the call to the controller at {SCRIPTED} failed: connection reset\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"--region", "EU"};
    for (const auto& a : row.args) args.push_back(fill(a, vars));
    const auto r = v.Run(args, row.env);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, fill(row.wantErr, vars));
    EXPECT_EQ(r.Out, "");
  }
}

// Everything here is refused with exit 2 before any request reaches the controller.
TEST(VexloTest, BadInputIsRefusedBeforeAnyRequest) {
  Emulator emu;
  Vexlo v;
  const fs::path bad = v.ConfigDir() / "bad.json";
  std::ofstream(bad) << "{\n  \"key\": {\"organization\": \"kob2\",\n    \"name\": web}\n}\n";
  const fs::path shape = v.ConfigDir() / "shape.json";
  std::ofstream(shape) << R"({"key":{"organization":"kob2","name":"web","version":1}})";
  const fs::path empty = v.ConfigDir() / "empty-token";
  std::ofstream(empty) << "\n";
  struct Row {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string wantErr;
  };
  const std::map<std::string, std::string> token = {{"VEXLO_TOKEN", kToken}};
  const std::vector<Row> rows = {
      {{"app", "lst"}, token, "unknown command \"lst\" for \"vexlo app\"; did you mean \"list\"?"},
      {{"instanse", "list"}, token, "unknown command \"instanse\" for \"vexlo\"; did you mean \"instance\"?"},
      {{"app", "list", "--nmae", "x"},
       token,
       "unknown flag \"--nmae\" for \"vexlo app list\"; did you mean \"--name\"?"},
      {{"app", "show", "--org", "kob2", "--name", "web"}, token, "missing --version"},
      {with({"instance", "create"}, kInst), token, "missing --app-org"},
      {{"app", "create", "-f", bad.string()}, token, bad.string() + ": line 3, column 13: json: invalid JSON"},
      {{"app", "create", "-f", shape.string()}, token, "for field \"key.version\""},
      {{"app", "create", "-f", "/nonexistent/app.json"}, token, "cannot read /nonexistent/app.json"},
      {{"app", "list", "-o", "xml"}, token, "--output"},
      {{"app", "list", "--jq", ".["}, token, "--jq: syntax error"},
      {{"version", "--jq", "nosuch(1)"}, token, "--jq: nosuch/1 is not defined"},
      {{"app", "list", "--jq", ".", "-o", "wide"}, token, "--jq works on the JSON form"},
      {{"app", "list", "--sort-by", "key.nam"}, token, "--sort-by: the record has no field \"key.nam\""},
      {{"instance", "list", "--sort-by", "key.version"}, token, "key.cloudlet_key.name"},  // the fields are listed
      {{"app", "list", "--watch", "--interval", "0s"}, token, "--interval must be more than 0"},
      {{"app", "list"}, {}, "no credentials"},
      {{"app", "list", "--token-file", empty.string()}, {}, "holds no token"},
      {{"app", "list", "--token", kToken}, {}, "--token is refused"},
      {{"app", "list", "--password=" + kPassword}, {}, "--password is refused"},
      {{"app", "list", "--context", "nowhere"}, token, "unknown context \"nowhere\""},
      {with({"instance", "wait", "--interval", "0s"}, kInst), token, "--interval must be more than 0"},
      {with({"instance", "wait", "--timeout", "soon"}, kInst), token, "--timeout: invalid duration \"soon\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    const auto r = v.Run(with({"--url", emu.URL, "--region", "EU"}, row.args), row.env);
    EXPECT_EQ(r.Status, 2) << r.Err;
    EXPECT_THAT(r.Err, HasSubstr(row.wantErr));
    EXPECT_EQ(r.Out, "");
    EXPECT_THAT(r.All(), Not(HasSubstr(kToken)));
    EXPECT_THAT(r.All(), Not(HasSubstr(kPassword)));
  }
  // No region anywhere.
  EXPECT_EQ(v.Run({"app", "list", "--url", emu.URL}, token).Status, 2);
  EXPECT_EQ(emu.ControllerRequests(), 0);
}

TEST(VexloTest, ContextsFileIsPrivateAndWrittenWhole) {
  Emulator emu;
  Vexlo v;
  auto r = v.Run({"config", "set-context", "edge", "--url", emu.URL, "--region", "EU", "--token-stdin"}, {},
                 kToken + "\n");
  ASSERT_EQ(r.Status, 0) << r.Err;
  struct stat st {};
  ASSERT_EQ(stat(v.ConfigFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  // Replaced by a rename: a reader holding the old file keeps it whole. No
  // temporary file is left behind.
  const fs::path old = v.ConfigDir() / "old.json";
  fs::create_hard_link(v.ConfigFile(), old);
  const std::string oldText = readFile(old);
  ASSERT_EQ(v.Run({"config", "use-context", "edge"}).Status, 0);
  ASSERT_EQ(v.Run({"config", "set-context", "lab", "--url", "http://127.0.0.1:1", "--username", "ops"}).Status, 0);
  EXPECT_EQ(readFile(old), oldText);
  EXPECT_NE(readFile(v.ConfigFile()), oldText);
  EXPECT_EQ(std::distance(fs::directory_iterator(v.ConfigFile().parent_path()), fs::directory_iterator{}), 1);

  r = v.Run({"config", "view"});
  EXPECT_THAT(r.Out, HasSubstr("\"token\": \"xxxxx\""));
  EXPECT_THAT(r.Out, HasSubstr("\"current-context\": \"edge\""));
  EXPECT_THAT(r.All(), Not(HasSubstr(kToken)));
  r = v.Run({"config", "get-contexts"});
  EXPECT_THAT(r.Out, HasSubstr("*         edge"));
  EXPECT_THAT(r.Out, HasSubstr("login ops"));

  // The context gives URL, region and token.
  r = v.Run({"app", "list", "-o", "json"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "[]\n");
  // Its token never goes to another controller.
  Emulator other;
  r = v.Run({"app", "list", "--url", other.URL, "--region", "EU"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_THAT(r.Err, HasSubstr("no credentials"));
  EXPECT_EQ(other.ControllerRequests(), 0);

  // A failed write leaves the old file as it was.
  const std::string before = readFile(v.ConfigFile());
  fs::permissions(v.ConfigFile().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  r = v.Run({"config", "use-context", "lab"});
  fs::permissions(v.ConfigFile().parent_path(), fs::perms::owner_all);
  if (geteuid() != 0) {  // root writes anyway
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(readFile(v.ConfigFile()), before);
  }

  // Readable by others while it holds a token: refused, with the fix.
  fs::permissions(v.ConfigFile(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);
  r = v.Run({"app", "list"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_THAT(r.Err, HasSubstr("chmod 600 " + v.ConfigFile().string()));
  EXPECT_EQ(emu.ControllerRequests(), 1);
}

// With the HTTP log on, neither a token nor a password shows on either stream.
TEST(VexloTest, CredentialsNeverShow) {
  Emulator emu;
  Vexlo v;
  const fs::path tokenFile = v.ConfigDir() / "token";
  std::ofstream(tokenFile) << kToken << "  \n";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string in;
  };
  const std::vector<Row> rows = {
      {"token file", {"--token-file", tokenFile.string()}, {}, ""},
      {"token variable", {}, {{"VEXLO_TOKEN", kToken}}, ""},
      {"login from variables", {}, {{"VEXLO_USERNAME", "ops"}, {"VEXLO_PASSWORD", kPassword}}, ""},
      {"password on standard input", {"--password-stdin"}, {{"VEXLO_USERNAME", "ops"}}, kPassword + "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& command : {std::vector<std::string>{"app", "list"}, with({"app", "show"}, kApp)}) {
      const auto r = v.Run(with(with(command, {"--url", emu.URL, "--region", "EU", "--log-http"}), row.args),
                           row.env, row.in);
      EXPECT_EQ(r.Status, command.size() == 2 ? 0 : 3) << r.Err;
      EXPECT_THAT(r.Err, HasSubstr("ShowApp"));  // the log is there
      EXPECT_THAT(r.All(), Not(HasSubstr(kToken)));
      EXPECT_THAT(r.All(), Not(HasSubstr(kPassword)));
    }
  }
}

// The HTTP settings map to the library's: --ca-file adds trust (there is no
// way to turn verification off), --request-timeout bounds each attempt and
// --retries counts the attempts after the first.
TEST(VexloTest, TrustTimeoutAndRetries) {
  Vexlo v;
  TestCertificate cert;
  const fs::path certFile = v.ConfigDir() / "cert.pem";
  const fs::path keyFile = v.ConfigDir() / "key.pem";
  std::ofstream(certFile) << cert.PEM();
  std::ofstream(keyFile) << cert.KeyPEM();
  const std::map<std::string, std::string> env = {{"VEXLO_TOKEN", kToken}};
  {
    Emulator tls({"--tls-cert", certFile.string(), "--tls-key", keyFile.string()});
    ASSERT_THAT(tls.URL, ::testing::StartsWith("https://"));
    auto r = v.Run({"app", "list", "--url", tls.URL, "--region", "EU", "--retries", "0"}, env);
    EXPECT_EQ(r.Status, 1);
    EXPECT_THAT(r.Err, HasSubstr("certificate"));
    r = v.Run({"app", "list", "--url", tls.URL, "--region", "EU", "--ca-file", certFile.string(), "-o", "json"}, env);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "[]\n");
  }
  Emulator stalls({"--fault-rate", "1", "--faults", "stall", "--stall", "20s"});
  const auto start = std::chrono::steady_clock::now();
  const auto r = v.Run(
      {"app", "list", "--url", stalls.URL, "--region", "EU", "--request-timeout", "200ms", "--retries", "1"}, env);
  EXPECT_EQ(r.Status, 1);
  EXPECT_THAT(r.Err, HasSubstr("2 attempt"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Each attempt that will be retried is told on standard error as it fails,
// long before the call gives up; -q keeps quiet about them. The give-up
// names the last status and message.
TEST(VexloTest, RetriesAreToldAsTheyHappen) {
  Emulator unavailable({"--fault-rate", "1", "--faults", "503"});
  tolvane::testing::RefusedPort refused;
  Vexlo v;
  const std::map<std::string, std::string> env = {{"VEXLO_TOKEN", kToken}};
  struct Row {
    const char* name;
    std::string url;
    std::vector<std::string> flags;
    std::string wantErr;  // a regular expression
  };
  const std::string refusedURL = "http://127.0.0.1:" + std::to_string(refused.Port());
  const std::vector<Row> rows = {
      {"503",
       unavailable.URL,
       {"--retries", "1"},
       "attempt 1 of 2 failed: 503 Service Unavailable; retrying in 1\\.[01]s\n"
       "vexlo: ShowApps: gave up after 2 attempts; the last: the controller failed \\(503 Service Unavailable\\): "
       "service unavailable \\(injected fault\\)\n"},
      {"a refused connection",
       refusedURL,
       {"--retries", "1"},
       "attempt 1 of 2 failed: connection refused; retrying in 1\\.[01]s\n"
       "vexlo: ShowApps: cannot reach the controller at http://127\\.0\\.0\\.1:[0-9]+: connection refused \\(2 "
       "attempts\\)\nvexlo: is a controller running at .*\n"},
      {"quiet",
       unavailable.URL,
       {"--retries", "1", "-q"},
       "vexlo: ShowApps: gave up after 2 attempts; the last: the controller failed \\(503 Service Unavailable\\): "
       "service unavailable \\(injected fault\\)\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Process p(VEXLO_BINARY, v.Options(with({"app", "list", "--url", row.url, "--region", "EU"}, row.flags), env));
    const int status = p.Wait(30s);
    EXPECT_EQ(status, 1);
    EXPECT_THAT(p.Err(), ::testing::MatchesRegex(row.wantErr));
    // The line came at the failure of the first attempt, a wait of a second before the end.
    const auto lines = p.ErrLines();
    if (lines.size() > 1 && lines.front().Text.rfind("attempt", 0) == 0) {
      EXPECT_GT(lines.back().At - lines.front().At, 800ms);
    }
  }
}

TEST(VexloTest, CtrlCEndsAWaitAtOnce) {
  Emulator emu({"--instance-states", "Creating"});
  Vexlo v;
  const std::map<std::string, std::string> env = {{"VEXLO_TOKEN", kToken}};
  const std::vector<std::string> at = {"--url", emu.URL, "--region", "EU"};
  ASSERT_EQ(v.Run(with(with({"app", "create"}, at), kApp), env).Status, 0);
  ASSERT_EQ(v.Run(with(with({"instance", "create"}, at), with(kInst, kInstApp)), env).Status, 0);

  Process wait(VEXLO_BINARY, v.Options(with(with({"instance", "wait", "--interval", "1s", "--timeout", "1m"}, at), kInst), env));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (wait.Err().find("poll 1:") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const auto interruptedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait.Signal(SIGINT));
  const int status = wait.Wait(20s);
  const auto took = std::chrono::steady_clock::now() - interruptedAt;
  EXPECT_EQ(status, 130) << wait.Err();
  EXPECT_THAT(wait.Err(), HasSubstr("interrupted"));
  EXPECT_EQ(wait.Out(), "");
  // Long before the next poll would have come.
  EXPECT_LT(took, 900ms);
}

// --watch lists again every --interval: into a pipe only what changed (a new
// row once, a gone one noted), on a terminal the whole list redrawn; Ctrl-C
// ends it with 130.
TEST(VexloTest, WatchShowsChangesUntilCtrlC) {
  Emulator emu;
  Vexlo v;
  const std::map<std::string, std::string> env = {{"VEXLO_TOKEN", kToken}};
  const std::vector<std::string> at = {"--url", emu.URL, "--region", "EU"};
  ASSERT_EQ(v.Run(with(with({"app", "create", "--deployment", "kubernetes"}, at), kApp), env).Status, 0);

  Process watch(VEXLO_BINARY, v.Options(with({"app", "list", "--watch", "--interval", "50ms"}, at), env));
  auto waitFor = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (watch.Out().find(text) == std::string::npos && watch.Err().find(text) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  };
  const std::string header = "ORGANIZATION   NAME   VERSION   DEPLOYMENT\n";
  waitFor("kubernetes\n");
  const int polls = emu.ControllerRequests();
  ASSERT_EQ(
      v.Run(with(with({"app", "create"}, at), {"--org", "kob2", "--name", "api", "--version", "2.0"}), env).Status, 0);
  waitFor("kob2           api    2.0\n");
  ASSERT_EQ(v.Run(with(with({"app", "delete"}, at), kApp), env).Status, 0);
  waitFor("kob2/web/1.0 is gone");
  // Several polls went by, and each row was printed once.
  EXPECT_GT(emu.ControllerRequests() - polls, 3);
  ASSERT_TRUE(watch.Signal(SIGINT));
  EXPECT_EQ(watch.Wait(20s), 130) << watch.Err();
  EXPECT_EQ(watch.Out(), header + "kob2           web    1.0       kubernetes\nkob2           api    2.0\n");
  EXPECT_EQ(watch.Err(), "kob2/web/1.0 is gone\nvexlo: interrupted\n");

  // On a terminal (script(1) gives it one) each list clears the screen first.
  std::string command = "timeout -s INT --preserve-status 2 " + std::string(VEXLO_BINARY);
  for (const auto& a : with({"app", "list", "-o", "name", "--watch", "--interval", "50ms"}, at)) {
    command += " '" + a + "'";
  }
  const auto tty = RunProgram("/usr/bin/script", v.Options({"-qec", command, "/dev/null"}, env), 30s);
  EXPECT_EQ(tty.Status, 130) << tty.All();
  EXPECT_THAT(tty.Out, ::testing::StartsWith("\x1b[H\x1b[2Jkob2/api/2.0\r\n\x1b[H\x1b[2Jkob2/api/2.0\r\n"));
}

TEST(VexloTest, VersionHelpAndCompletion) {
  Vexlo v;
  auto r = v.Run({"version"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_THAT(r.Out, ::testing::MatchesRegex("vexlo [0-9.]+\ntolvane [0-9.]+\n"));
  r = v.Run({"--help"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_THAT(r.Out, HasSubstr("130  interrupted"));
  r = v.Run({"completion", "bash"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_THAT(r.Out, HasSubstr("complete -F _vexlo vexlo"));
  // The script completes in bash: the verbs after "instance", the flags after "instance wait".
  ProcessOptions o;
  o.Args = {"-c", r.Out + R"sh(
COMP_WORDS=(vexlo instance w); COMP_CWORD=2; _vexlo; echo "${COMPREPLY[*]}"
COMP_WORDS=(vexlo instance wait --int); COMP_CWORD=3; _vexlo; echo "${COMPREPLY[*]}")sh"};
  EXPECT_EQ(RunProgram("/bin/bash", o).Out, "wait\n--interval\n");
  EXPECT_EQ(v.Run({"completion", "fish"}).Status, 2);
}

}  // namespace
