// The vexlo binary against the emulator binary: a whole lifecycle in every
// output form, the exit codes, bad input, the contexts file, where secrets
// may go, and Ctrl-C during a wait.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/matchers.hpp"
#include "testing/process.hpp"
#include "testing/programs.hpp"
#include "testing/scripted_server.hpp"
#include "testing/test_certificate.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tolvane::testing::matchers;
using tolvane::testing::EmulatorProgram;
using tolvane::testing::Process;
using tolvane::testing::ProcessOptions;
using tolvane::testing::ProgramRun;
using tolvane::testing::ReadWholeFile;
using tolvane::testing::RunProgram;
using tolvane::testing::ScriptedServer;
using tolvane::testing::TestCertificate;
using tolvane::testing::VexloProgram;
using tolvane::testing::WritePrivateFile;
namespace fs = std::filesystem;

// The emulator is started with this token and the tests hand the same text to vexlo, so the two
// must agree or calls end in a 401. Several tests search whole outputs to show that it and
// kPassword are absent; both must stay texts that no ordinary message could contain.
const std::string kToken = "s3cret-token-4711";
const std::string kPassword = "pa55-w0rd-0815";

// Takes a by value, so the shared argument lists below are never changed by a call. The order is
// a, then b: with({"app", "show"}, kApp) gives app show --org kob2 --name web --version 1.0.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The emulator program with the token and the user ops, whose password is kPassword.
struct Emulator : EmulatorProgram {
  // The extra flags follow --username ops, so a test adds only what it needs, such as scripted
  // states or TLS files. The password goes in through the environment and not through the argument
  // list.
  explicit Emulator(const std::vector<std::string>& flags = {})
      : EmulatorProgram(VEXLO_EMULATOR_BINARY, kToken, with({"--username", "ops"}, flags),
                        {{"VEXLO_EMULATOR_PASSWORD", kPassword}}) {}
  // Tests compare this number around a command: unchanged means the cached token was used, one
  // more means vexlo logged in again.
  [[nodiscard]] int Logins() { return Count("/api/v1/login"); }
};

// Tests count on a new object starting with no contexts and no cached login;
// ConcurrentSetContextsAllLand, for one, expects exactly the 20 contexts it wrote itself.
struct Vexlo : VexloProgram {
  Vexlo() : VexloProgram(VEXLO_BINARY) {}
};

// The key of the application that most tests create. In the -o name form the same key reads
// kob2/web/1.0, which is the text the expectations use.
const std::vector<std::string> kApp = {"--org", "kob2", "--name", "web", "--version", "1.0"};
// The key of the instance, kob2/web-1@MarveskOP/Munich in the -o name form. Its cloudlet has to be
// one that the emulator lists from its start, and MarveskOP/Munich is.
const std::vector<std::string> kInst = {"--org", "kob2", "--name", "web-1", "--cloudlet-org", "MarveskOP",
                                        "--cloudlet", "Munich"};
// The application an instance runs. It is kept apart from kInst because show, wait, refresh and
// delete take the instance's key alone, while create without these flags is refused with "missing
// --app-org".
const std::vector<std::string> kInstApp = {"--app-org", "kob2", "--app-name", "web", "--app-version", "1.0"};

// text with each {NAME} of vars replaced by its value.
std::string fill(std::string text, const std::map<std::string, std::string>& vars) {
  // The inner loop searches from the start after each replacement, until no placeholder of that
  // name is left. A value must therefore not contain its own placeholder, or the loop would not
  // end.
  for (const auto& [name, value] : vars) {
    for (std::size_t at; (at = text.find("{" + name + "}")) != std::string::npos;) {
      // The two extra characters are the braces: for EMU the replaced piece is {EMU}, 3 + 2 = 5
      // characters.
      text.replace(at, name.size() + 2, value);
    }
  }
  return text;
}

// One story told in order against one emulator: create the app, show it, create the instance, wait
// for it, read it back, delete both, list nothing. Later steps rely on the records and on the
// number of polls that earlier steps left behind, so steps cannot be moved or dropped alone.
TEST(VexloTest, LifecycleInEveryOutputForm) {
  // Ready at the third poll: create -o json shows the instance once, the wait two times.
  Emulator emu({"--ready-after", "3"});
  Vexlo v;
  const std::vector<std::string> at = {"--url", emu.URL, "--region", "EU"};
  const std::map<std::string, std::string> env = {{"VEXLO_TOKEN", kToken}};
  // Puts the URL and region after the command's own arguments; other tests put them in front, and
  // vexlo takes both. Standard input is an empty text unless a step passes a record, as the
  // instance create does.
  auto run = [&](std::vector<std::string> args, std::optional<std::string> in = std::string()) {
    return v.Run(with(args, at), env, std::move(in));
  };

  // The key goes to standard output and the sentence about it to standard error, so a pipe
  // receives the key alone.
  auto r = run(with({"app", "create", "--deployment", "kubernetes", "--image", "nginx", "-o", "name"}, kApp));
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "kob2/web/1.0\n");
  EXPECT_EQ(r.Err, "app kob2/web/1.0 created\n");

  // A column is as wide as its widest cell plus three blanks, and the last one is not padded.
  // ORGANIZATION has 12 letters, so the next column starts at offset 15, and kob2 is followed by
  // 11 blanks to get there.
  r = run(with({"app", "show"}, kApp));
  EXPECT_EQ(r.Out, "ORGANIZATION   NAME   VERSION   DEPLOYMENT\nkob2           web    1.0       kubernetes\n");
  // Without headers the widths come from the rows alone, so kob2 is followed by just three blanks.
  // An empty cell has no width but keeps its gap, hence the 3 + 0 + 3 = 6 blanks before nginx, and
  // an empty cell at the end leaves no trailing blanks.
  r = run(with({"app", "show", "-o", "wide", "--no-headers"}, kApp));
  EXPECT_EQ(r.Out, "kob2   web   1.0   kubernetes      nginx\n");  // no image type, no flavor
  EXPECT_THAT(r.Out, HasSubstr("nginx"));
  // show prints the bare object where list prints an array. The text is kept to build the expected
  // list from it.
  r = run(with({"app", "show", "-o", "json"}, kApp));
  EXPECT_THAT(r.Out, ::testing::StartsWith("{\n  \"key\": {\n    \"organization\": \"kob2\",\n"));
  const std::string appJSON = r.Out;
  r = run({"app", "list", "-o", "json", "--org", "kob2"});
  // The list must be the shown object with each line moved in by two blanks, between brackets. The
  // last line break is dropped because the closing "\n]\n" brings its own. With a single
  // application there is no comma to account for.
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
  // The record names Lisbon and the flag Munich, and the flag wins. The application's key and the
  // flavor come from the record alone, so no --app-org is asked for; the wide listing further down
  // finds both again.
  r = run({"instance", "create", "-f", "-", "--cloudlet", "Munich", "-o", "json"}, instJSON);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_THAT(r.Out, HasSubstr("\"name\": \"Munich\""));

  r = run(with({"instance", "wait", "--interval", "100ms", "--timeout", "20s", "-o", "name"}, kInst));
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "kob2/web-1@MarveskOP/Munich\n");
  // The create's own show was the emulator's first poll, so the wait's poll 1 is its second
  // (Creating) and poll 2 its third (Ready). A create in a form that makes no second call would
  // shift these numbers.
  EXPECT_THAT(r.Err, HasSubstr("poll 1: state Creating (creating)"));
  EXPECT_THAT(r.Err, HasSubstr("poll 2: state Ready (ready)"));

  // On a terminal the progress is one line, rewritten in place (script(1) gives it a terminal).
  {
    std::string command = VEXLO_BINARY;
    // The command passes through a shell, so each argument is put in single quotes to arrive
    // whole. This works for arguments that hold no single quote themselves, which is the case
    // here.
    for (const auto& a : with(with({"instance", "wait", "--interval", "100ms"}, kInst), at)) command += " '" + a + "'";
    // The -e makes script return the exit status of the command it runs; without it the status
    // check below would say nothing about vexlo. The typescript goes to /dev/null.
    ProcessOptions o = v.Options({"-qec", command, "/dev/null"}, env);
    const auto tty = RunProgram("/usr/bin/script", o, 30s);
    EXPECT_EQ(tty.Status, 0) << tty.All();
    // The carriage return goes back to the start of the line and ESC [K erases the rest of it, so
    // a shorter state leaves nothing of a longer one behind. Poll 1 is already Ready because the
    // wait before this one reached that state.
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
  // The key given as one argument, in the form -o name prints, stands in for the four key flags
  // and finds the same instance.
  r = run({"instance", "show", "kob2/web-1@MarveskOP/Munich", "-o", "name"});
  EXPECT_EQ(r.Out, "kob2/web-1@MarveskOP/Munich\n");
  r = run({"instance", "refresh", "kob2/web-1@MarveskOP/Munich"});
  EXPECT_EQ(r.Err, "instance kob2/web-1@MarveskOP/Munich refreshed\n");
  r = run({"cloudlet", "usage", "MarveskOP/Munich", "-o", "name"});
  EXPECT_EQ(r.Out, "MarveskOP/Munich\n");
  r = run(with({"instance", "refresh"}, kInst));
  EXPECT_EQ(r.Status, 0) << r.Err;
  // refresh has no result to print, so standard output stays empty and its confirmation goes to
  // standard error.
  EXPECT_EQ(r.Out, "");

  r = run({"cloudlet", "list", "-o", "name"});
  // The emulator's own order is Munich, then Lisbon. The --sort-by checks of the next test depend
  // on this being the reverse of the sorted order, as they would otherwise pass without any
  // sorting.
  EXPECT_EQ(r.Out, "MarveskOP/Munich\nMarveskOP/Lisbon\n");
  r = run({"cloudlet", "usage", "--org", "MarveskOP", "--name", "Munich", "-o", "json"});
  EXPECT_THAT(r.Out, HasSubstr("\"usage\": {"));
  r = run({"cloudlet", "manifest", "--org", "MarveskOP", "--name", "Munich"});
  EXPECT_THAT(r.Out, ::testing::StartsWith("ORGANIZATION   NAME     LAST-MODIFIED"));

  // Both records have to go, since the checks of empty lists below run against the same emulator.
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
    // A script that reads the names gets an empty stream and no stray text, while the note for a
    // person goes to standard error. The table form still prints its header, with widths taken
    // from the header alone.
    r = run(args);
    EXPECT_EQ(r.Out, out);
    EXPECT_EQ(r.Err, "No resources found\n");
  }
}

// Walks two trees side by side and compares kinds, texts, sizes and children. Scalars are compared
// as text, so a quoted "1.0" in YAML equals the JSON string "1.0". The path in at, such as
// /0/key/name, goes into the trace to tell where two trees part. A failed ASSERT leaves only the
// current level; the callers go on with their other children.
void expectSameData(const YAML::Node& a, const YAML::Node& b, const std::string& at = "") {
  SCOPED_TRACE(at);
  ASSERT_EQ(a.Type(), b.Type());
  if (a.IsScalar()) {
    EXPECT_EQ(a.Scalar(), b.Scalar());
  }
  // The loops below step through both nodes with the bounds of a, so unequal sizes must stop here;
  // otherwise the second iterator could run past the end of b.
  ASSERT_EQ(a.size(), b.size());
  if (a.IsSequence()) {
    for (std::size_t i = 0; i < a.size(); ++i) expectSameData(a[i], b[i], at + "/" + std::to_string(i));
  }
  if (a.IsMap()) {
    // Both maps are walked in step instead of looked up by key, which makes the order of the keys
    // part of the comparison.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      ASSERT_EQ(i->first.Scalar(), j->first.Scalar());
      expectSameData(i->second, j->second, at + "/" + i->first.Scalar());
    }
  }
}

// YAML holds what the JSON form holds, --jq filters it, --sort-by and
// --state order and pick the rows; version has the JSON forms too.
TEST(VexloTest, YAMLJQSortAndState) {
  // With Creating as its one scripted state the instance stays there, so --state can be tried with
  // one state that matches and one that does not.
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
  // Created second, which fixes the order the filters below rely on: index 0 is the application
  // named 1.0 and index 1 is web.
  ASSERT_EQ(run(with({"app", "create", "--deployment", "kubernetes"}, kApp)).Status, 0);

  auto yaml = run({"app", "list", "-o", "yaml"});
  ASSERT_EQ(yaml.Status, 0) << yaml.Err;
  // Quotes appear just where a bare word would be read as something else: kob2 stays bare, while
  // "1.0", "true", "a: b" and the text with a line break are quoted. An empty text is "", an empty
  // object {} and a missing list null.
  EXPECT_THAT(yaml.Out,
              ::testing::StartsWith("- key:\n    organization: kob2\n    name: \"1.0\"\n    version: \"true\"\n"
                                    "  deployment: \"line\\nbreak\"\n  image_path: \"a: b\"\n"
                                    "  defaultFlavor:\n    name: \"\"\n  serverless_config: {}\n"
                                    "  required_outbound_connections: null\n"));
  // The same keys in the same order, the same texts (yaml-cpp reads both).
  const auto json = run({"app", "list", "-o", "json"});
  // yaml-cpp can read the JSON output as well, so one parser serves both sides and a difference
  // found here lies in the data and not in two readers.
  expectSameData(YAML::Load(yaml.Out), YAML::Load(json.Out));

  auto r = run({"app", "list", "--jq", ".[].key.name"});
  EXPECT_EQ(r.Out, "1.0\nweb\n");  // texts bare
  // An object is printed compactly on one line with its fields in the record's order, while the
  // plain texts of the filter before came without quotes.
  r = run({"app", "list", "--jq", ".[1].key"});
  EXPECT_EQ(r.Out, R"({"organization":"kob2","name":"web","version":"1.0"})"
                   "\n");
  // The filter is valid and fails only on the data, so the code is 1; a filter that does not
  // compile gives 2, as BadInputIsRefusedBeforeAnyRequest shows. It stops at the first element, so
  // web is never named, and nothing reaches standard output.
  r = run({"app", "list", "--jq", ".[] | error(\"no \" + .key.name)"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err, "vexlo: --jq: no 1.0\n");
  EXPECT_EQ(r.Out, "");

  r = run({"cloudlet", "list", "-o", "name", "--sort-by", "key.name"});
  EXPECT_EQ(r.Out, "MarveskOP/Lisbon\nMarveskOP/Munich\n");
  r = run({"cloudlet", "list", "-o", "name", "--sort-by", "location.longitude"});
  EXPECT_EQ(r.Out, "MarveskOP/Lisbon\nMarveskOP/Munich\n");  // -9.1393 before 11.582
  // This row tells numbers from texts: as text, 254 would come before 62. The longitudes above
  // cannot show it, since a minus sign sorts before a digit in either order.
  r = run({"cloudlet", "list", "-o", "name", "--sort-by", "num_dynamic_ips"});
  EXPECT_EQ(r.Out, "MarveskOP/Lisbon\nMarveskOP/Munich\n");  // 62 before 254
  // The application with the line break was created first, so web comes first only if the rows
  // were really sorted.
  r = run({"app", "list", "--no-headers", "--sort-by", "deployment"});
  EXPECT_THAT(r.Out, ::testing::StartsWith("kob2   web "));  // "kubernetes" before "line\nbreak"

  ASSERT_EQ(run(with({"instance", "create"}, with(kInst, kInstApp))).Status, 0);
  // The state is matched without regard to case: creating finds Creating.
  r = run({"instance", "list", "-o", "name", "--state", "creating"});
  EXPECT_EQ(r.Out, "kob2/web-1@MarveskOP/Munich\n");
  r = run({"instance", "list", "--state", "Ready"});
  EXPECT_EQ(r.Out, "ORGANIZATION   NAME   CLOUDLET-ORG   CLOUDLET   STATE\n");
  EXPECT_EQ(r.Err, "No resources found\n");

  // Run without URL, region or token: version needs none of them. MatchesRegex has to match the
  // whole output, so an extra line would fail these checks too.
  r = v.Run({"version", "-o", "json"});
  EXPECT_THAT(r.Out, ::testing::MatchesRegex("\\{\n  \"vexlo\": \"[0-9.]+\",\n  \"tolvane\": \"[0-9.]+\"\n\\}\n"));
  r = v.Run({"version", "-o", "yaml"});
  EXPECT_THAT(r.Out, ::testing::MatchesRegex("vexlo: \"[0-9.]+\"\ntolvane: \"[0-9.]+\"\n"));
  r = v.Run({"version", "--jq", ".vexlo"});
  EXPECT_THAT(r.Out, ::testing::MatchesRegex("[0-9.]+\n"));
}

// One table row for each way a command can end. By its rows, 1 is a refusal by the controller, 2
// input refused by vexlo, 3 a record that is not there and 4 a wait that ended without the
// instance being ready. Deleting what is already gone counts as success.
TEST(VexloTest, ExitCodes) {
  struct Row {
    const char* name;
    std::vector<std::string> emulatorFlags;
    std::vector<std::string> args;  // after "--url URL --region EU"
    int want;
    std::string wantErr;
  };
  // Polling each 50ms keeps the waits short: the failure state is reached at the second poll, and
  // a timeout of 300ms still leaves room for several polls before it strikes.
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
    // A new emulator for each row, since the flags script its states and the rows about missing
    // records need one in which nothing was created.
    Emulator emu(row.emulatorFlags);
    Vexlo v;
    const std::map<std::string, std::string> env = {{"VEXLO_TOKEN", kToken}};
    // The expected code doubles as the sign that the row waits on a real instance. A new row that
    // needs these records but expects another code would not get them from here.
    if (row.want == 4) {
      // An app and an instance for the wait.
      ASSERT_EQ(v.Run(with({"app", "create", "--url", emu.URL, "--region", "EU"}, kApp), env).Status, 0);
      ASSERT_EQ(v.Run(with({"instance", "create", "--url", emu.URL, "--region", "EU"}, with(kInst, kInstApp)), env)
                    .Status,
                0);
    }
    const auto r = v.Run(with({"--url", emu.URL, "--region", "EU"}, row.args), env);
    EXPECT_EQ(r.Status, row.want) << r.Err;
    // An empty wantErr is found in any text, so the delete row checks only the exit code and the
    // empty standard output.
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
  // The temporary stream is closed at the end of its statement, so both files are complete on disk
  // before the emulator that reads them starts.
  std::ofstream(certFile) << cert.PEM();
  std::ofstream(keyFile) << cert.KeyPEM();
  Emulator tls({"--tls-cert", certFile.string(), "--tls-key", keyFile.string()});
  const fs::path badToken = v.ConfigDir() / "bad-token";
  std::ofstream(badToken) << "not-the-token\n";
  fs::permissions(badToken, fs::perms::owner_read | fs::perms::owner_write);  // a token file is private
  tolvane::testing::RefusedPort refused;
  const std::string refusedURL = "http://127.0.0.1:" + std::to_string(refused.Port());
  ScriptedServer scripted;
  // The scripted server answers by path, which lets each command meet another failure: a 500 whose
  // body is not JSON and is quoted as it stands, a connection reset during the call, and a 403
  // whose JSON message field is taken out and shown alone.
  scripted.Script("/api/v1/auth/ctrl/ShowApp", {tolvane::testing::Reply(500, "<html>oops</html>")});
  scripted.Script("/api/v1/auth/ctrl/ShowCloudlet", {tolvane::testing::ResetConnection()});
  scripted.Script("/api/v1/auth/ctrl/ShowAppInst", {tolvane::testing::Reply(403, R"({"message":"not your org"})")});

  // This application has to exist already, because the first row creates it again to get the
  // controller's refusal.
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
  // Ports and directories are known only while the test runs, so the rows hold names like {EMU}
  // and fill puts the values into both the arguments and the expected text.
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
  // The whole of standard error is compared, so rows whose failure would be tried again pass
  // --retries 0 to keep the notices about retries out. The rows with 400, 401 and 403 do without
  // the flag and still expect no such notice: those answers are final at the first attempt.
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
    // Each of these commands got as far as calling the controller, so they share code 1; code 2
    // belongs to input refused before that.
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
  // Valid JSON with a wrong type: the version is a number where a text belongs. The message must
  // name the field by its full path, key.version, since no position is expected here.
  const fs::path shape = v.ConfigDir() / "shape.json";
  std::ofstream(shape) << R"({"key":{"organization":"kob2","name":"web","version":1}})";
  const fs::path empty = v.ConfigDir() / "empty-token";
  // Only a line break, which counts as no token at all. The file is written with private
  // permissions, so that its emptiness and not its mode is the reason for the refusal.
  WritePrivateFile(empty, "\n");
  struct Row {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string wantErr;
  };
  const std::map<std::string, std::string> token = {{"VEXLO_TOKEN", kToken}};
  // Most rows carry a valid token, so that the fault named in the row is the only one left to
  // report. The rows with an empty environment are those about credentials: none given, an empty
  // token file, or a secret passed as a flag.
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
      {{"app", "show", "kob2/web"}, token, "\"kob2/web\" is no key name of the form ORG/NAME/VERSION: no \"/\""},
      {{"app", "delete", "kob2/web/1.0/x"}, token, "one \"/\" too many"},
      {{"app", "show", "kob2/w%2/1.0"}, token, "a % in its NAME is not followed by two hex digits"},
      {{"app", "show", "kob2//1.0"}, token, "its NAME is empty"},
      {{"instance", "show", "kob2/web-1/MarveskOP/Munich"}, token, "no \"@\" before its CLOUDLET_ORG"},
      {{"app", "show", "kob2/web/1.0", "--version", "2.0"}, token, "--version and a NAME argument cannot be given"},
      {{"app", "delete", "kob2/web/1.0", "-f", bad.string()}, token, "-f and a NAME argument cannot be given"},
      {{"instance", "refresh", "o/i@c/d", "o/j@c/d"}, token, "unexpected argument \"o/j@c/d\""},
      {{"cloudlet", "usage", "MarveskOP/Munich", "x/y"}, token, "unexpected argument \"x/y\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    const auto r = v.Run(with({"--url", emu.URL, "--region", "EU"}, row.args), row.env);
    EXPECT_EQ(r.Status, 2) << r.Err;
    EXPECT_THAT(r.Err, HasSubstr(row.wantErr));
    EXPECT_EQ(r.Out, "");
    // Two rows pass the token and the password on the command line, where a message that quoted
    // the refused argument would repeat them.
    EXPECT_THAT(r.All(), Not(HasSubstr(kToken)));
    EXPECT_THAT(r.All(), Not(HasSubstr(kPassword)));
  }
  // No region anywhere.
  EXPECT_EQ(v.Run({"app", "list", "--url", emu.URL}, token).Status, 2);
  // Counted once after the loop: a single request sent by any row would show here.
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
  // The mask drops the bits for the file type and leaves the permissions, which must be those of
  // the owner alone because the file now holds a token.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  // Replaced by a rename: a reader holding the old file keeps it whole. No
  // temporary file is left behind, only the lock file of the writers.
  const fs::path old = v.ConfigDir() / "old.json";
  // The second name keeps the first file reachable. If vexlo wrote in place, both names would show
  // the new text; after a rename this one still shows the old. It lies one directory above
  // config.json, so the listing below does not see it.
  fs::create_hard_link(v.ConfigFile(), old);
  const std::string oldText = ReadWholeFile(old);
  ASSERT_EQ(v.Run({"config", "use-context", "edge"}).Status, 0);
  ASSERT_EQ(v.Run({"config", "set-context", "lab", "--url", "http://127.0.0.1:1", "--username", "ops"}).Status, 0);
  EXPECT_EQ(ReadWholeFile(old), oldText);
  EXPECT_NE(ReadWholeFile(v.ConfigFile()), oldText);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(v.ConfigFile().parent_path())) names.push_back(e.path().filename());
  // A directory is listed in no particular order, so the names are sorted before the exact
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "config.json.lock"}));

  r = v.Run({"config", "view"});
  // view puts a fixed text in place of the token, so its output tells that there is a token
  // without telling which.
  EXPECT_THAT(r.Out, HasSubstr("\"token\": \"xxxxx\""));
  EXPECT_THAT(r.Out, HasSubstr("\"current-context\": \"edge\""));
  EXPECT_THAT(r.All(), Not(HasSubstr(kToken)));
  r = v.Run({"config", "get-contexts"});
  // The star marks the current context. The context lab was given a user and no token, and is
  // therefore listed as a login of ops.
  EXPECT_THAT(r.Out, HasSubstr("*         edge"));
  EXPECT_THAT(r.Out, HasSubstr("login ops"));

  // The context gives URL, region and token.
  r = v.Run({"app", "list", "-o", "json"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "[]\n");
  // Its token never goes to another controller.
  Emulator other;
  // The URL differs from the context's, so the context's token is held back and the command ends
  // for want of credentials. The region is given as well, so that nothing but the token is
  // missing.
  r = v.Run({"app", "list", "--url", other.URL, "--region", "EU"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_THAT(r.Err, HasSubstr("no credentials"));
  EXPECT_EQ(other.ControllerRequests(), 0);

  // A failed write leaves the old file as it was.
  const std::string before = ReadWholeFile(v.ConfigFile());
  // Without write permission on the directory no new file can be made beside the old one, so the
  // change fails before config.json is touched.
  fs::permissions(v.ConfigFile().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  r = v.Run({"config", "use-context", "lab"});
  // Given back before the checks, since the later steps of this test and the removal of the
  // directory need it.
  fs::permissions(v.ConfigFile().parent_path(), fs::perms::owner_all);
  if (geteuid() != 0) {  // root writes anyway
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(ReadWholeFile(v.ConfigFile()), before);
  }

  // Readable by others while it holds a token: refused, with the fix.
  fs::permissions(v.ConfigFile(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);
  r = v.Run({"app", "list"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_THAT(r.Err, HasSubstr("chmod 600 " + v.ConfigFile().string()));
  // The one request is the app list that used the context. The listing for the other controller
  // went to neither emulator, and the one with the readable config was refused first.
  EXPECT_EQ(emu.ControllerRequests(), 1);
}

// As ssh has it: a config file, its directory, a token file or the login
// cache that is not the caller's own (or root's) or that others can write,
// and such a file holding a token that others can read, is refused before
// anything is sent, with its fix; nothing is written into such a directory.
TEST(VexloTest, FilesOfOthersAreRefused) {
  // The number must be neither the uid that runs the test nor root's, because files of both are
  // accepted. The expected messages spell it out, so the two change together.
  constexpr uid_t kOther = 65534;
  // Chooses the file that a row spoils. The loop prepares it and points file and dir at it, after
  // which the modes and owners are applied in one way for all three kinds.
  enum What { kConfig, kTokenFile, kCache };
  // The defaults describe files that vexlo accepts: the caller's own, 0600 in a directory of 0700.
  // A row changes only what it names. Designated initializers must follow the order of the
  // members, so a new member's place matters to the rows.
  struct Row {
    const char* name;
    What what = kConfig;
    std::optional<uid_t> fileOwner = std::nullopt;
    mode_t fileMode = 0600;
    std::optional<uid_t> dirOwner = std::nullopt;
    mode_t dirMode = 0700;
    bool withToken = false;  // the config holds a token
    std::string wantErr;
  };
  // Write permission for others is refused whatever the file holds: the 0602 row has no token in
  // it. Read permission matters because of the token, which is why the 0604 and 0640 rows for the
  // config set withToken.
  const std::vector<Row> rows = {
      {.name = "config of another user",
       .fileOwner = kOther,
       .withToken = true,
       .wantErr = "config.json belongs to another user (uid 65534)"},
      {.name = "config in a directory of another user",
       .dirOwner = kOther,
       .wantErr = "vexlo belongs to another user (uid 65534), and vexlo trusts only your own directories"},
      // As met in use: another user's file in a directory that user made for everyone.
      {.name = "another user's config in their open directory",
       .fileOwner = kOther,
       .fileMode = 0644,
       .dirOwner = kOther,
       .dirMode = 0777,
       .wantErr = "belongs to another user (uid 65534)"},
      {.name = "config directory others can write",
       .dirMode = 0777,
       .wantErr = "vexlo can be written by others (mode 0777); make it yours alone with: chmod go-w"},
      {.name = "config directory the group can write", .dirMode = 0770, .wantErr = "(mode 0770)"},
      {.name = "config others can write",
       .fileMode = 0602,
       .wantErr = "config.json can be written by others (mode 0602); make it yours alone with: chmod go-w"},
      {.name = "config with a token others can read",
       .fileMode = 0604,
       .withToken = true,
       .wantErr = "holds a token and others can read it (mode 0604); make it private with: chmod 600"},
      {.name = "config with a token the group can read",
       .fileMode = 0640,
       .withToken = true,
       .wantErr = "(mode 0640); make it private"},
      {.name = "token file of another user",
       .what = kTokenFile,
       .fileOwner = kOther,
       .wantErr = "token belongs to another user (uid 65534)"},
      {.name = "token file others can read",
       .what = kTokenFile,
       .fileMode = 0644,
       .wantErr = "token holds a token and others can read it (mode 0644); make it private with: chmod 600"},
      {.name = "token file others can write",
       .what = kTokenFile,
       .fileMode = 0622,
       .wantErr = "token can be written by others (mode 0622); make it yours alone with: chmod 600"},
      {.name = "login cache of another user",
       .what = kCache,
       .fileOwner = kOther,
       .wantErr = "tokens.json belongs to another user"},
      {.name = "login cache others can read",
       .what = kCache,
       .fileMode = 0644,
       .wantErr = "tokens.json holds a token and others can read it (mode 0644)"},
      {.name = "login cache in a directory others can write",
       .what = kCache,
       .dirMode = 0757,
       .wantErr = "vexlo can be written by others (mode 0757)"},
  };
  Emulator emu;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Only root can give a file away.
    if ((row.fileOwner || row.dirOwner) && geteuid() != 0) continue;
    // A new home for each row, since modes and owners are changed for good and one spoiled
    // directory would be the reason for every later refusal.
    Vexlo v;
    const fs::path tokenFile = v.ConfigDir() / "token";
    std::vector<std::string> args = {"app", "list"};
    std::map<std::string, std::string> env = {{"VEXLO_TOKEN", kToken}};
    fs::path file = v.ConfigFile();
    if (row.what == kConfig) {
      std::vector<std::string> set = {"config", "set-context", "edge", "--url", emu.URL, "--region", "EU"};
      if (row.withToken) set.push_back("--token-stdin");
      // vexlo writes the config itself while the directory is still in order; once the mode or
      // owner is changed it would refuse to. Standard input carries the token in any case, but it
      // is meant to be stored only with --token-stdin.
      ASSERT_EQ(v.Run(set, {}, kToken + "\n").Status, 0);
      ASSERT_EQ(v.Run({"config", "use-context", "edge"}).Status, 0);
    } else if (row.what == kTokenFile) {
      file = tokenFile;
      WritePrivateFile(file, kToken + "\n");
      args = {"app", "list", "--url", emu.URL, "--region", "EU", "--token-file", file.string()};
      // The token variable is taken away so that the token file is the only source of credentials
      // and has to be read.
      env.clear();
    } else {
      file = v.CacheFile();
      fs::create_directories(file.parent_path());
      // The mode from create_directories depends on the umask, so the directory is made private
      // explicitly. Otherwise it could be the cause of a refusal that the row expects from the
      // file.
      fs::permissions(file.parent_path(), fs::perms::owner_all);
      // An empty but well-formed cache, so that the content gives no reason to refuse it. The user
      // and password in the environment then make the command look for a cached login.
      WritePrivateFile(file, R"({"tokens": []})");
      args = {"app", "list", "--url", emu.URL, "--region", "EU"};
      env = {{"VEXLO_USERNAME", "ops"}, {"VEXLO_PASSWORD", kPassword}};
    }
    const fs::path dir = file.parent_path();
    // The spoiling comes last, after everything that had to be written in good order.
    ASSERT_EQ(::chmod(file.c_str(), row.fileMode), 0);
    ASSERT_EQ(::chmod(dir.c_str(), row.dirMode), 0);
    if (row.fileOwner) {
      ASSERT_EQ(::chown(file.c_str(), *row.fileOwner, *row.fileOwner), 0);
    }
    if (row.dirOwner) {
      ASSERT_EQ(::chown(dir.c_str(), *row.dirOwner, *row.dirOwner), 0);
    }
    // Sorted names of the directory, taken before and after. A temporary or lock file left behind
    // by a refused write would show as a difference even if the file itself is unchanged.
    auto listing = [&] {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
      std::sort(names.begin(), names.end());
      return names;
    };
    const auto before = listing();
    const std::string text = ReadWholeFile(file);

    auto r = v.Run(args, env);
    EXPECT_EQ(r.Status, 2) << r.Err;
    EXPECT_THAT(r.Err, HasSubstr(row.wantErr));
    EXPECT_EQ(r.Out, "");
    // Config and cache are files that vexlo writes, so a writing command is tried on them too. A
    // token file is only read by the commands here and has no such second half.
    if (row.what != kTokenFile) {
      // Nothing is written there, a token least of all.
      const std::vector<std::string> write =
          row.what == kConfig
              ? std::vector<std::string>{"config", "set-context", "lab", "--token-stdin"}
              : std::vector<std::string>{"login", "--url", emu.URL, "--username", "ops", "--password-stdin"};
      r = v.Run(write, {}, (row.what == kConfig ? kToken : kPassword) + "\n");
      EXPECT_EQ(r.Status, 2) << r.Err;
      EXPECT_THAT(r.Err, HasSubstr(row.wantErr));
      EXPECT_EQ(listing(), before);
      EXPECT_EQ(ReadWholeFile(file), text);
    }
  }
  // This covers the login command as well: the cache is checked before the password is sent, so no
  // token is fetched that could not be kept.
  EXPECT_EQ(emu.ControllerRequests(), 0);
}

// Writers take a lock beside the file, so concurrent changes all land.
TEST(VexloTest, ConcurrentSetContextsAllLand) {
  Vexlo v;
  std::vector<std::unique_ptr<Process>> runs;
  // The processes are all started before the first is waited for, so that they really overlap;
  // waiting in this loop would run them one by one. Without a lock, two writers could read the
  // same old file and the later would drop the earlier one's context.
  for (int i = 0; i < 20; ++i) {
    runs.push_back(std::make_unique<Process>(
        VEXLO_BINARY, v.Options({"config", "set-context", fmt::format("ctx-{:02}", i), "--url", "http://127.0.0.1:1",
                                 "--region", "EU", "--token-stdin"},
                                {}, kToken + "\n")));
  }
  for (auto& run : runs) EXPECT_EQ(run->Wait(30s), 0) << run->Err();
  const auto r = v.Run({"config", "get-contexts", "--no-headers"});
  // Without headers there is one line for each context, so 20 line breaks mean that ctx-00 to
  // ctx-19 are all there.
  EXPECT_EQ(std::count(r.Out.begin(), r.Out.end(), '\n'), 20) << r.Out;
  EXPECT_THAT(r.Out, HasSubstr("ctx-00"));
  EXPECT_THAT(r.Out, HasSubstr("ctx-19"));
}

// A config.json that is a link is written through to its target, the link
// kept; the target's directory must pass the same rule.
TEST(VexloTest, SymlinkedConfigIsWrittenThrough) {
  Emulator emu;
  Vexlo v;
  const fs::path dotfiles = v.ConfigDir() / "dotfiles";
  fs::create_directories(dotfiles);
  fs::create_directories(v.ConfigFile().parent_path());
  // A relative target is resolved from the link's own directory, so the ../ leads to the dotfiles
  // directory made above. The link dangles at first, and the first write has to create the target.
  fs::create_symlink("../dotfiles/vexlo.json", v.ConfigFile());  // nothing there yet
  auto r =
      v.Run({"config", "set-context", "edge", "--url", emu.URL, "--region", "EU", "--token-stdin"}, {}, kToken + "\n");
  ASSERT_EQ(r.Status, 0) << r.Err;
  ASSERT_EQ(v.Run({"config", "use-context", "edge"}).Status, 0);
  // A rename onto the link's own name would replace the link with a plain file; the change must be
  // made at the target for the link to survive.
  EXPECT_TRUE(fs::is_symlink(v.ConfigFile()));
  EXPECT_THAT(ReadWholeFile(dotfiles / "vexlo.json"), HasSubstr("\"current-context\": \"edge\""));
  struct stat st {};
  ASSERT_EQ(stat((dotfiles / "vexlo.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  r = v.Run({"app", "list", "-o", "json"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "[]\n");

  // Only the target's directory is opened up, while the one that holds the link stays as it was.
  // The refusal therefore shows that the check follows the link, for a command that reads the
  // config and for one that writes it.
  fs::permissions(dotfiles, fs::perms::all);
  for (const auto& args : {std::vector<std::string>{"app", "list"}, {"config", "set-context", "lab"}}) {
    r = v.Run(args);
    EXPECT_EQ(r.Status, 2);
    EXPECT_THAT(r.Err, HasSubstr("/dotfiles can be written by others (mode 0777)"));
  }
  // The one request came from the listing before the directory was opened up.
  EXPECT_EQ(emu.ControllerRequests(), 1);
}

// VEXLO_CONTEXT and VEXLO_REGION come after their flags; current-context,
// delete-context and rename-context.
TEST(VexloTest, ContextsByNameAndEnvironment) {
  Emulator emu;
  Vexlo v;
  // Both contexts name the region US, where the emulator lists no cloudlets. Whether a cloudlet
  // list is empty or has two lines thus tells which region was used.
  for (const char* name : {"alpha", "beta"}) {
    ASSERT_EQ(
        v.Run({"config", "set-context", name, "--url", emu.URL, "--region", "US", "--token-stdin"}, {}, kToken + "\n")
            .Status,
        0);
  }
  struct Row {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int want;
    std::string wantOut;  // or the error's text
  };
  // These run before any context is made current. They show the order of choice: the flag, then
  // the variable, then the context. With --url and no context, the region and the token both come
  // from variables. The failing rename and delete rows must leave the file as it is, which is
  // checked after them.
  const std::vector<Row> before = {
      {{"config", "current-context"}, {}, 2, "no current context (vexlo config use-context NAME sets one)"},
      {{"config", "current-context"}, {{"VEXLO_CONTEXT", "beta"}}, 0, "beta\n"},
      {{"config", "current-context", "--context", "alpha"}, {{"VEXLO_CONTEXT", "beta"}}, 0, "alpha\n"},
      {{"config", "current-context"}, {{"VEXLO_CONTEXT", "gamma"}}, 2, "unknown context \"gamma\""},
      {{"app", "list"}, {{"VEXLO_CONTEXT", "gamma"}}, 2, "unknown context \"gamma\""},
      // The seeded cloudlets are in EU; the contexts say US.
      {{"cloudlet", "list", "-o", "name"}, {{"VEXLO_CONTEXT", "beta"}}, 0, ""},
      {{"cloudlet", "list", "-o", "name"},
       {{"VEXLO_CONTEXT", "beta"}, {"VEXLO_REGION", "EU"}},
       0,
       "MarveskOP/Munich\nMarveskOP/Lisbon\n"},
      {{"cloudlet", "list", "-o", "name", "--region", "US"},
       {{"VEXLO_CONTEXT", "beta"}, {"VEXLO_REGION", "EU"}},
       0,
       ""},
      {{"cloudlet", "list", "-o", "name", "--url", emu.URL},
       {{"VEXLO_REGION", "EU"}, {"VEXLO_TOKEN", kToken}},
       0,
       "MarveskOP/Munich\nMarveskOP/Lisbon\n"},
      {{"config", "rename-context", "nowhere", "gamma"}, {}, 2, "unknown context \"nowhere\""},
      {{"config", "rename-context", "alpha", "beta"}, {}, 2, "context \"beta\" already exists"},
      {{"config", "delete-context", "nowhere"}, {}, 2, "unknown context \"nowhere\""},
  };
  auto check = [&](const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      SCOPED_TRACE(::testing::PrintToString(row.args) + ::testing::PrintToString(row.env));
      const auto r = v.Run(row.args, row.env);
      EXPECT_EQ(r.Status, row.want) << r.Err;
      // Where the command succeeds wantOut is the whole standard output; where it fails it is a
      // part of standard error.
      if (row.want == 0) {
        EXPECT_EQ(r.Out, row.wantOut);
      } else {
        EXPECT_THAT(r.Err, HasSubstr(row.wantOut));
      }
    }
  };
  check(before);
  const std::string unchanged = ReadWholeFile(v.ConfigFile());
  EXPECT_THAT(unchanged, HasSubstr("\"alpha\""));
  // The name gamma was asked for and was also the goal of a refused rename, yet none of that may
  // have created it.
  EXPECT_THAT(unchanged, Not(HasSubstr("gamma")));

  // The current context follows its rename, and goes with its deletion.
  ASSERT_EQ(v.Run({"config", "use-context", "alpha"}).Status, 0);
  auto r = v.Run({"config", "rename-context", "alpha", "gamma"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err, "context \"alpha\" renamed to \"gamma\"\n");
  EXPECT_EQ(v.Run({"config", "current-context"}).Out, "gamma\n");
  r = v.Run({"config", "get-contexts", "--no-headers"});
  EXPECT_THAT(r.Out, HasSubstr("*         gamma"));
  EXPECT_THAT(r.Out, Not(HasSubstr("alpha")));
  // The URL and token come from the renamed current context, while the flag replaces its region US
  // with EU.
  EXPECT_EQ(v.Run({"cloudlet", "list", "-o", "name", "--region", "EU"}).Out, "MarveskOP/Munich\nMarveskOP/Lisbon\n");
  r = v.Run({"config", "delete-context", "gamma"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_THAT(r.Err, HasSubstr("it was the current one"));
  // Deleting the current context leaves none current: beta is the only one left, but it is not
  // chosen in its place, and its line has blanks where the star would stand.
  check({{{"config", "current-context"}, {}, 2, "no current context"},
         {{"config", "get-contexts", "--no-headers"},
          {},
          0,
          fmt::format("          beta   {}   US       token\n", emu.URL)}});
  r = v.Run({"config", "delete-context", "beta"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err, "context \"beta\" deleted\n");
  EXPECT_EQ(v.Run({"config", "get-contexts", "--no-headers"}).Out, "");
}

// A login's token is kept in the cache between commands until it expires or
// the controller refuses it; login and logout; neither the password nor the
// token shows anywhere, and the cache never holds the password.
TEST(VexloTest, LoginIsKeptBetweenCommands) {
  Emulator emu;
  Vexlo v;
  const std::vector<std::string> at = {"--url", emu.URL, "--region", "EU"};
  const std::map<std::string, std::string> password = {{"VEXLO_USERNAME", "ops"}, {"VEXLO_PASSWORD", kPassword}};
  const std::map<std::string, std::string> userOnly = {{"VEXLO_USERNAME", "ops"}};
  // Collected over the whole test and searched once at the end, so a secret printed by any of
  // these commands is found.
  std::string seen;  // everything vexlo printed
  auto run = [&](std::vector<std::string> args, const std::map<std::string, std::string>& env, std::string in = "") {
    auto r = v.Run(std::move(args), env, std::move(in));
    seen += r.All();
    return r;
  };
  // The ten characters skipped are the key with its quotes, the colon, the blank and the opening
  // quote of the value; the text up to the next quote is the token. Only the first entry is read,
  // which is enough because the test keeps one login at a time. No entry gives an empty text.
  auto cachedToken = [&] {
    const std::string text = ReadWholeFile(v.CacheFile());
    const auto pos = text.find("\"token\": \"");
    return pos == std::string::npos ? "" : text.substr(pos + 10, text.find('"', pos + 10) - pos - 10);
  };
  // Changes one value in place, to put the cache in a state that would take time or a controller's
  // decision to reach. The offset is the key plus five characters: two quotes, colon, blank and
  // opening quote, so 7 + 5 = 12 for expires. The key must be in the file. It is written back
  // privately, as a cache others can read would be refused.
  auto rewriteCache = [&](const std::string& key, const std::string& value) {
    std::string text = ReadWholeFile(v.CacheFile());
    const auto pos = text.find("\"" + key + "\": \"") + key.size() + 5;
    text.replace(pos, text.find('"', pos) - pos, value);
    WritePrivateFile(v.CacheFile(), text);
  };

  const std::vector<std::vector<std::string>> commands = {
      {"app", "list"},
      {"cloudlet", "list"},
      {"instance", "list"},
      with({"app", "show"}, kApp),
      {"cloudlet", "usage", "--org", "MarveskOP", "--name", "Munich"}};
  // The HTTP log is switched on so that the login and the calls land in seen, where a token or
  // password in a header or body would be found at the end.
  for (const auto& command : commands) run(with(with(command, at), {"--log-http"}), password);
  EXPECT_EQ(emu.Logins(), 1);
  // One login and five calls: 1 + 5 = 6. The app show finds nothing, but it is a request all the
  // same.
  EXPECT_EQ(emu.ControllerRequests(), 6);
  const std::string token = cachedToken();
  ASSERT_FALSE(token.empty());
  struct stat st {};
  ASSERT_EQ(stat(v.CacheFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_THAT(ReadWholeFile(v.CacheFile()), HasSubstr("\"url\": \"" + emu.URL + "\""));

  // An expired token is not used.
  rewriteCache("expires", "2001-02-03T04:05:06Z");
  // The password is at hand, so the expired entry is replaced by a new login without the command
  // failing.
  EXPECT_EQ(run(with({"app", "list"}, at), password).Status, 0);
  EXPECT_EQ(emu.Logins(), 2);
  // Nor one the controller refuses: that command fails, the next logs in.
  rewriteCache("token", "revoked-token");
  auto r = run(with({"app", "list"}, at), password);
  EXPECT_EQ(r.Status, 1);
  EXPECT_THAT(r.Err, HasSubstr("401"));
  // The refused token is dropped from the cache at once, so the next command does not run into the
  // same refusal. The failed command itself does not log in again; its exit code stays 1.
  EXPECT_EQ(cachedToken(), "");
  EXPECT_EQ(run(with({"app", "list"}, at), password).Status, 0);
  EXPECT_EQ(emu.Logins(), 3);

  // With no password at all, the cached login serves the user it is for,
  // until the controller refuses it.
  EXPECT_EQ(run(with({"app", "list"}, at), userOnly).Status, 0);
  // The cached login is for ops and does not serve another user; without a password of its own,
  // dev has no credentials.
  EXPECT_EQ(run(with({"app", "list"}, at), {{"VEXLO_USERNAME", "dev"}}).Status, 2);
  rewriteCache("token", "revoked-token");
  EXPECT_EQ(run(with({"app", "list"}, at), userOnly).Status, 1);
  r = run(with({"app", "list"}, at), userOnly);
  // The same command ends with 1 the first time, refused by the controller, and with 2 the second,
  // when the cache is empty and there is nothing left to send.
  EXPECT_EQ(r.Status, 2);
  EXPECT_THAT(r.Err, HasSubstr("log in (vexlo login)"));
  EXPECT_EQ(emu.Logins(), 3);

  // login, from standard input and then from a terminal, which does not echo it
  // (script(1) gives it one; the password is typed once the prompt shows).
  r = run({"login", "--url", emu.URL, "--username", "ops", "--password-stdin"}, {}, kPassword + "\n");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_THAT(r.Err, HasSubstr("logged in to " + emu.URL + " as ops; the token is kept in " + v.CacheFile().string()));
  EXPECT_EQ(run(with({"app", "list"}, at), userOnly).Status, 0);
  EXPECT_EQ(emu.Logins(), 4);
  r = run({"login", "--url", emu.URL, "--username", "ops"}, {});
  EXPECT_EQ(r.Status, 2);
  EXPECT_THAT(r.Err, HasSubstr("no terminal to read the password from"));
  {
    // The pipe stands in for a keyboard: script passes what arrives on its standard input on to
    // the terminal that it gives vexlo.
    const fs::path keys = v.ConfigDir() / "keys";
    ASSERT_EQ(mkfifo(keys.c_str(), 0600), 0);
    const std::string command = std::string(VEXLO_BINARY) + " login --url " + emu.URL;
    // Read and write, so opening it waits for nobody.
    Process tty(
        "/bin/sh",
        v.Options({"-c", "exec /usr/bin/script -qec '" + command + "' /dev/null 0<>" + keys.string()}, userOnly));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Typing earlier would reach a terminal that may still echo, and the password would then stand
    // in the output that is searched at the end. If the prompt never comes, the loop ends at the
    // deadline and the checks after it fail.
    while (tty.Out().find("Password for ops at " + emu.URL + ": ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    // The writer closes the pipe at the end of this statement, yet the other side sees no end of
    // input, because it holds the pipe open for writing too.
    std::ofstream(keys) << kPassword << "\n";
    EXPECT_EQ(tty.Wait(20s), 0) << tty.Out();
    EXPECT_THAT(tty.Out(), HasSubstr("logged in to"));
    seen += tty.Out();
  }
  EXPECT_EQ(emu.Logins(), 5);

  // logout forgets it; with --all every login.
  r = run({"logout", "--url", emu.URL}, userOnly);
  EXPECT_EQ(r.Err, "logged out ops at " + emu.URL + "\n");
  EXPECT_EQ(cachedToken(), "");
  EXPECT_EQ(run(with({"app", "list"}, at), userOnly).Status, 2);
  EXPECT_EQ(run({"logout", "--url", emu.URL}, userOnly).Err, "no cached login of ops at " + emu.URL + "\n");
  ASSERT_EQ(run({"login", "--url", emu.URL, "--password-stdin"}, userOnly, kPassword + "\n").Status, 0);
  EXPECT_EQ(run({"logout", "--all"}, {}).Err, "1 cached login removed from " + v.CacheFile().string() + "\n");
  EXPECT_EQ(cachedToken(), "");

  EXPECT_THAT(seen, Not(HasSubstr(kPassword)));
  // This is the token of the first login, read from the cache above; it was in use while the HTTP
  // log was on.
  EXPECT_THAT(seen, Not(HasSubstr(token)));
  EXPECT_THAT(ReadWholeFile(v.CacheFile()), Not(HasSubstr(kPassword)));
}

// The cache's lock, held here as another vexlo would hold it: login waits for
// its release, and gives up after a few seconds naming the file, with the
// cache as it was.
TEST(VexloTest, ALockedCacheIsWaitedForThenNamed) {
  Emulator emu;
  Vexlo v;
  const std::vector<std::string> login = {"login", "--url", emu.URL, "--username", "ops", "--password-stdin"};
  // A first login creates both the cache and the lock file beside it, so the open below can do
  // without O_CREAT.
  ASSERT_EQ(v.Run(login, {}, kPassword + "\n").Status, 0);
  const std::string cached = ReadWholeFile(v.CacheFile());
  const std::string lockFile = v.CacheFile().string() + ".lock";
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file, so a lock taken here keeps out the vexlo process, which opens
  // the file for itself.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  {
    Process waiting(VEXLO_BINARY, v.Options(login, {}, kPassword + "\n"));
    std::this_thread::sleep_for(300ms);
    // A login that ignored the lock would normally be finished after 300ms; one that is still
    // running is waiting for it.
    EXPECT_TRUE(waiting.Running()) << waiting.Err();
    ASSERT_EQ(::flock(fd, LOCK_UN), 0);
    EXPECT_EQ(waiting.Wait(20s), 0) << waiting.Err();
  }

  // Taken again only after the waiting login has ended, so the content read next is final and can
  // be compared after the failed attempt.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const std::string kept = ReadWholeFile(v.CacheFile());
  const auto start = std::chrono::steady_clock::now();
  auto r = v.Run(login, {}, kPassword + "\n");
  // The message speaks of 5s; the check asks for 4s, to leave some room in the measurement while
  // still ruling out an early end.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err, "vexlo: cannot change " + v.CacheFile().string() + ": it is locked: another process has held " +
                       lockFile + " for 5s; try again once it is done\n");
  EXPECT_EQ(ReadWholeFile(v.CacheFile()), kept);
  EXPECT_NE(kept, cached);  // the login that waited kept its token
  ::close(fd);
  EXPECT_EQ(v.Run({"logout", "--all"}).Status, 0);
}

// With the HTTP log on, neither a token nor a password shows on either stream.
TEST(VexloTest, CredentialsNeverShow) {
  Emulator emu;
  Vexlo v;
  const fs::path tokenFile = v.ConfigDir() / "token";
  // The blanks and the line break behind the token must be stripped. If they were sent along, the
  // emulator would not recognize the token and the listing would not end with 0.
  WritePrivateFile(tokenFile, kToken + "  \n");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string in;
  };
  // One row for each way in: a token from a file or a variable, and a password from a variable or
  // standard input. The last two also log in, so their log covers the login call.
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
      // The two commands are told apart by length: app list has two words and succeeds with an
      // empty list, while app show carries the key flags as well and finds no such application,
      // which is code 3.
      EXPECT_EQ(r.Status, command.size() == 2 ? 0 : 3) << r.Err;
      // Without this check the two below would also pass if --log-http printed nothing.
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
    // The certificate is self-signed, so the call must fail until the same file is named as an
    // authority in the next command. No retries, to keep the first case short.
    auto r = v.Run({"app", "list", "--url", tls.URL, "--region", "EU", "--retries", "0"}, env);
    EXPECT_EQ(r.Status, 1);
    EXPECT_THAT(r.Err, HasSubstr("certificate"));
    r = v.Run({"app", "list", "--url", tls.URL, "--region", "EU", "--ca-file", certFile.string(), "-o", "json"}, env);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "[]\n");
  }
  // Every request stalls for 20s. With two attempts of 200ms and a wait between them the command
  // ends well within 10s, which it could not do if it sat through even one stall.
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
  // The texts are regular expressions, so literal dots and parentheses are escaped. One retry
  // makes two attempts, hence "1 of 2", and the wait may read 1.0s or 1.1s. The quiet row expects
  // the final message alone.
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
    // Started as a process because the checks below need the time at which each line arrived, not
    // just the text.
    Process p(VEXLO_BINARY, v.Options(with({"app", "list", "--url", row.url, "--region", "EU"}, row.flags), env));
    const int status = p.Wait(30s);
    EXPECT_EQ(status, 1);
    EXPECT_THAT(p.Err(), ::testing::MatchesRegex(row.wantErr));
    // The line came at the failure of the first attempt, a wait of a second before the end.
    const auto lines = p.ErrLines();
    // The quiet row prints a single line and is passed over. For the others the gap between first
    // and last line is compared with 800ms, a little under the wait of a second, so a notice held
    // back until the end would fail.
    if (lines.size() > 1 && lines.front().Text.rfind("attempt", 0) == 0) {
      EXPECT_GT(lines.back().At - lines.front().At, 800ms);
    }
  }
}

TEST(VexloTest, CtrlCEndsAWaitAtOnce) {
  // The instance never becomes ready, so apart from the timeout of a minute only the signal can
  // end the wait.
  Emulator emu({"--instance-states", "Creating"});
  Vexlo v;
  const std::map<std::string, std::string> env = {{"VEXLO_TOKEN", kToken}};
  const std::vector<std::string> at = {"--url", emu.URL, "--region", "EU"};
  ASSERT_EQ(v.Run(with(with({"app", "create"}, at), kApp), env).Status, 0);
  ASSERT_EQ(v.Run(with(with({"instance", "create"}, at), with(kInst, kInstApp)), env).Status, 0);

  Process wait(VEXLO_BINARY, v.Options(with(with({"instance", "wait", "--interval", "1s", "--timeout", "1m"}, at), kInst), env));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The signal is sent after the first progress line, when the wait is pausing between polls. Sent
  // too early, it could hit the process before the wait had begun.
  while (wait.Err().find("poll 1:") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const auto interruptedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait.Signal(SIGINT));
  const int status = wait.Wait(20s);
  const auto took = std::chrono::steady_clock::now() - interruptedAt;
  // 130 is 128 plus 2, the number of SIGINT, the code shells use for a program ended by Ctrl-C.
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
  // Looks for the text on both streams, since rows go to one and notes about vanished records to
  // the other. On reaching the deadline it just returns, and the exact comparisons below report
  // what is missing.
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
  // Created without a deployment, so its row ends right after the version, with no trailing
  // blanks.
  ASSERT_EQ(
      v.Run(with(with({"app", "create"}, at), {"--org", "kob2", "--name", "api", "--version", "2.0"}), env).Status, 0);
  waitFor("kob2           api    2.0\n");
  ASSERT_EQ(v.Run(with(with({"app", "delete"}, at), kApp), env).Status, 0);
  waitFor("kob2/web/1.0 is gone");
  // Several polls went by, and each row was printed once.
  EXPECT_GT(emu.ControllerRequests() - polls, 3);
  ASSERT_TRUE(watch.Signal(SIGINT));
  EXPECT_EQ(watch.Wait(20s), 130) << watch.Err();
  // The header stands once at the top, and the row printed later still lines up with the columns
  // of the first list.
  EXPECT_EQ(watch.Out(), header + "kob2           web    1.0       kubernetes\nkob2           api    2.0\n");
  EXPECT_EQ(watch.Err(), "kob2/web/1.0 is gone\nvexlo: interrupted\n");

  // On a terminal (script(1) gives it one) each list clears the screen first.
  std::string command = "timeout -s INT --preserve-status 2 " + std::string(VEXLO_BINARY);
  // timeout sends SIGINT after 2 seconds and, with --preserve-status, returns vexlo's own code;
  // script hands that on, so 130 can be checked from outside.
  for (const auto& a : with({"app", "list", "-o", "name", "--watch", "--interval", "50ms"}, at)) {
    command += " '" + a + "'";
  }
  const auto tty = RunProgram("/usr/bin/script", v.Options({"-qec", command, "/dev/null"}, env), 30s);
  EXPECT_EQ(tty.Status, 130) << tty.All();
  // ESC [H moves the cursor home and ESC [2J clears the screen. The terminal turns each line break
  // into \r\n. The same list appears twice because on a terminal it is redrawn even when nothing
  // has changed.
  EXPECT_THAT(tty.Out, ::testing::StartsWith("\x1b[H\x1b[2Jkob2/api/2.0\r\n\x1b[H\x1b[2Jkob2/api/2.0\r\n"));
}

TEST(VexloTest, VersionAndHelp) {
  Vexlo v;
  auto r = v.Run({"version"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_THAT(r.Out, ::testing::MatchesRegex("vexlo [0-9.]+\ntolvane [0-9.]+\n"));
  // Bare vexlo is its help.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--help"}}) {
    r = v.Run(args);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_THAT(r.Out, HasSubstr("130  interrupted"));
    EXPECT_THAT(r.Out, HasSubstr("Examples:\n  # list the applications"));
  }
  // Every command's help has examples, the key flags it needs are marked, and
  // the global flags line names flags added to the root.
  r = v.Run({"instance", "create", "--help"});
  EXPECT_EQ(r.Status, 0);
  // The pattern allows any number of blanks between flag and description, so a change of column
  // width does not break it.
  EXPECT_THAT(r.Out, ::testing::ContainsRegex("--cloudlet-org TEXT +organization of the cloudlet \\(required, or in the -f record\\)"));
  // The description is followed directly by the line break, which shows that an optional flag
  // carries no mark.
  EXPECT_THAT(r.Out, ::testing::ContainsRegex("--flavor TEXT +flavor\n"));
  EXPECT_THAT(r.Out, HasSubstr("Examples:\n  # deploy an application on a cloudlet\n"));
  EXPECT_THAT(r.Out, HasSubstr("Global flags, before or after the command: --url, --region,"));
  r = v.Run({"app", "list", "--help"});
  // The same key flags only narrow a listing, so here none of them may be marked as required.
  EXPECT_THAT(r.Out, Not(HasSubstr("(required")));

  // A man page per command, clean to groff.
  const fs::path dir = fs::temp_directory_path() / ("vexlo-generate-" + std::to_string(::getpid()));
  r = v.Run({"__generate", dir.string()});
  ASSERT_EQ(r.Status, 0) << r.Err;
  for (const char* page : {"vexlo.1", "vexlo-app.1", "vexlo-app-create.1", "vexlo-instance-wait.1", "vexlo-config-view.1",
                           "vexlo-completion.1"}) {
    EXPECT_TRUE(fs::exists(dir / "man1" / page)) << page;
  }
  const std::string page = ReadWholeFile(dir / "man1" / "vexlo-instance-wait.1");
  EXPECT_THAT(page, HasSubstr(".SH EXAMPLES"));
  // In a man page a plain hyphen may be set as a typographic one; the escaped form stays a minus
  // sign that can be searched for and copied.
  EXPECT_THAT(page, HasSubstr("\\-\\-timeout"));
  if (fs::exists("/usr/bin/groff")) {
    ProcessOptions o;
    // -ww turns on all of groff's warnings and -z suppresses the formatted page, so an empty
    // standard error means that the page raised no complaint.
    o.Args = {"-man", "-Tutf8", "-ww", "-z", (dir / "man1" / "vexlo-instance-create.1").string()};
    const auto g = RunProgram("/usr/bin/groff", o);
    EXPECT_EQ(g.Status, 0);
    EXPECT_EQ(g.Err, "");
  }
  // The generated file and the printed script have to be the same text, so installing either gives
  // the same completion.
  EXPECT_EQ(ReadWholeFile(dir / "completions" / "vexlo"), v.Run({"completion", "bash"}).Out);
  fs::remove_all(dir);
}

// The scripts ask the program for the words; a table of what it answers, then
// each shell's script driven as that shell runs it.
TEST(VexloTest, Completion) {
  Vexlo v;
  // The two contexts are there for their names, which the completion of --context and of the
  // config commands offers. Completing makes no call, so nothing has to answer at the URLs.
  ASSERT_EQ(v.Run({"config", "set-context", "edge", "--url", "http://127.0.0.1:1", "--region", "EU"}).Status, 0);
  ASSERT_EQ(v.Run({"config", "set-context", "lab", "--url", "http://127.0.0.1:2", "--region", "US"}).Status, 0);
  struct Case {
    std::vector<std::string> Words;
    std::string Want;
  };
  // The last word is the one being completed, and an empty one asks for everything that can stand
  // there. The answer :files is no word to offer but tells the script to let the shell complete
  // file names. With --output=j the flag is repeated in the answer, as the shell replaces the
  // whole word.
  const std::vector<Case> cases = {
      {{""}, "app\ninstance\ncloudlet\nconfig\napply\ndiff\ndelete\nlogin\nlogout\nversion\ncompletion\n"},
      {{"instance", "w"}, "wait\n"},
      {{"instance", "wait", "--int"}, "--interval\n"},
      {{"app", "list", "--reg"}, "--region\n"},  // a global flag after the command
      {{"-o", ""}, "table\nwide\njson\nyaml\nname\n"},
      {{"app", "list", "--output=j"}, "--output=json\n"},
      {{"--context", ""}, "edge\nlab\n"},
      {{"config", "use-context", "e"}, "edge\n"},
      {{"config", "rename-context", ""}, "edge\nlab\n"},
      {{"--region", "EU", "app", "create", "-f", ""}, ":files\n"},
      {{"--token-file", "x"}, ":files\n"},
      {{"completion", ""}, "bash\nzsh\nfish\n"},
      {{"app", "create", "--org", "kob2", "--na"}, "--name\n"},
      {{"nosuch", ""}, ""},
  };
  for (const auto& c : cases) {
    auto r = v.Run(with({"__complete"}, c.Words));
    // Even where nothing fits, as after nosuch, the exit code is 0 and the output just empty, so
    // pressing Tab never shows an error.
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Out, c.Want) << ::testing::PrintToString(c.Words);
  }

  const std::string bin = VEXLO_BINARY;
  auto shell = [&](const std::string& program, const std::string& script) {
    // The shell gets the same environment as a direct run, so the vexlo it calls finds the
    // contexts made above.
    ProcessOptions o = v.Options({"-c", script}, {});
    return RunProgram(program, o);
  };
  EXPECT_EQ(v.Run({"completion", "nosh"}).Status, 2);
  const std::string bash = v.Run({"completion", "bash"}).Out;
  // Sets the variables that bash would set before calling a completion function. COMP_CWORD counts
  // from 0, so 2 is the w after the program and instance. The candidates come back in COMPREPLY,
  // and echo joins them with blanks: edge lab.
  EXPECT_EQ(shell("/bin/bash", bash + "COMP_WORDS=(" + bin + " instance w); COMP_CWORD=2; _vexlo; echo \"${COMPREPLY[*]}\"\n" +
                                    "COMP_WORDS=(" + bin + " --context ''); COMP_CWORD=2; _vexlo; echo \"${COMPREPLY[*]}\"\n")
                .Out,
            "wait\nedge lab\n");
  if (fs::exists("/usr/bin/zsh")) {
    // compadd and _files stand in for zsh's completion system, which needs a terminal.
    const std::string zsh = v.Run({"completion", "zsh"}).Out;
    // In zsh the words count from 1, so CURRENT=3 is the empty word after app. The stub for _files
    // prints FILES, which shows that the script turned the answer :files into a request for file
    // names.
    const auto r = shell("/usr/bin/zsh", "compdef() { :; }; compadd() { [[ $1 == -- ]] && shift; print -l -- \"$@\"; }\n"
                                         "_files() { print FILES; }\n" + zsh +
                                         "\nwords=(" + bin + " app ''); CURRENT=3; _vexlo\n"
                                         "words=(" + bin + " app create -f ''); CURRENT=5; _vexlo\n");
    EXPECT_EQ(r.Out, "create\nshow\nlist\ndelete\nFILES\n") << r.Err;
  }
  if (fs::exists("/usr/bin/fish")) {
    const fs::path script = fs::path(v.ConfigDir()) / "vexlo.fish";
    std::ofstream(script) << v.Run({"completion", "fish"}).Out;
    // fish completes the command name it sees, so the binary goes first on PATH as vexlo.
    const fs::path binDir = fs::path(v.ConfigDir()) / "bin";
    fs::create_directories(binDir);
    fs::create_symlink(bin, binDir / "vexlo");
    // complete -C prints the candidates for the given command line, so fish's completion can be
    // read without a terminal.
    const auto r = shell("/usr/bin/fish", "set PATH " + binDir.string() + " $PATH; source " + script.string() +
                                              "; complete -C 'vexlo instance w'; complete -C 'vexlo --context l'");
    EXPECT_EQ(r.Out, "wait\nlab\n") << r.Err;
  }
}

// A byte a terminal would act on: a C0 control but the line break, DEL, a C1
// control in UTF-8, or the byte 0xff that is never UTF-8.
bool steersTerminal(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // char may be signed, and a byte from 0x80 up would then be negative and pass for a control
    // below 0x20. The cast keeps ordinary UTF-8 text from being reported.
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f || c == 0xff) return true;
    // The C1 controls U+0080 to U+009F are encoded as 0xc2 followed by 0x80 to 0x9f. The upper
    // bound lets 0xc2 0xa0, the no-break space, pass, and the length is checked first so a text
    // ending in 0xc2 is not read past its end.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
  }
  return false;
}

// A line break at the very end adds no empty last element, so a table with a header and two rows
// gives exactly three lines. A carriage return would stay in its line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Names and states a controller holds that try to forge a table row, retitle
// the terminal or pass xargs three keys for two apps: every text form escapes
// them, -o json keeps the wire form, and -o name gives one key per line that
// show and delete take back, through xargs too.
TEST(VexloTest, HostileControllerTextCannotSteerTheTerminal) {
  Emulator emu({"--instance-states", "Crea\x1b[2Jting\r\nvexlo: ready"});
  Vexlo v;
  const std::vector<std::string> at = {"--url", emu.URL, "--region", "EU"};
  const std::map<std::string, std::string> env = {{"VEXLO_TOKEN", kToken}};
  auto run = [&](std::vector<std::string> args) { return v.Run(with(at, args), env); };
  // Printed raw, this name would end its row early and start a second one, in colour and with
  // blanks that line up with the columns, looking like an application of its own.
  const std::string forged = "web\n\x1b[32mkob2           admin-backdoor   9.9";
  auto r = run({"app", "create", "--org", "kob2", "--name", forged, "--version", "1.0", "--deployment", "kubernetes"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  // The -o name form writes bytes outside the plain ones as percent codes: the line break is %0A,
  // ESC is %1B and a blank is %20. The result has no blanks, and its only slashes are those
  // between the parts of the key.
  const std::string forgedName = "kob2/web%0A%1B[32mkob2%20%20%20%20%20%20%20%20%20%20%20admin-backdoor%20%20%209.9/1.0";
  EXPECT_EQ(r.Err, "app " + forgedName + " created\n");
  // Other kinds of control in other fields: a carriage return in the version, a C1 control in the
  // deployment and, in the image, the sequence that sets a terminal's title.
  r = run({"app", "create", "--org", "kob2", "--name", "api", "--version", "2.0\r", "--deployment", "docker\u009b",
           "--image", "\x1b]0;pwned\x07"});
  ASSERT_EQ(r.Status, 0) << r.Err;

  for (const char* form : {"table", "wide"}) {
    SCOPED_TRACE(form);
    r = run({"app", "list", "-o", form});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_FALSE(steersTerminal(r.Out)) << r.Out;
    const auto rows = lines(r.Out);
    // The header and two applications. A line break let through from the forged name would make it
    // four.
    ASSERT_EQ(rows.size(), 3U) << r.Out;
    EXPECT_THAT(rows[1], StartsWith("kob2           web\\x0a\\x1b[32mkob2           admin-backdoor   9.9   1.0"));
    EXPECT_THAT(rows[2], HasSubstr("2.0\\x0d"));
    EXPECT_THAT(rows[2], HasSubstr("docker\\u009b"));
  }
  // The image shows up in the wide form only, so its escaped title sequence is looked for there.
  EXPECT_THAT(run({"app", "list", "-o", "wide"}).Out, HasSubstr("\\x1b]0;pwned\\x07"));
  // The wire form as it is: JSON's own escapes.
  r = run({"app", "list", "-o", "json"});
  EXPECT_THAT(r.Out, HasSubstr(R"("name": "web\n\u001b[32mkob2)"));
  EXPECT_THAT(r.Out, HasSubstr(R"("version": "2.0\r")"));

  r = run({"app", "list", "-o", "name"});
  EXPECT_EQ(r.Out, forgedName + "\nkob2/api/2.0%0D\n");
  // Through a shell pipe and xargs, as operators write it: one show per key,
  // then one delete for both.
  auto pipe = [&](const std::string& xargs) {
    // xargs splits its input at blanks and line breaks. Because the name form has encoded those,
    // each key stays one argument. The command ends in app and a blank, and the caller adds the
    // verb.
    std::string vexlo = std::string(VEXLO_BINARY) + " --url " + emu.URL + " --region EU";
    ProcessOptions o = v.Options({"-c", vexlo + " app list -o name | xargs " + xargs + " " + vexlo + " app "}, env);
    return o;
  };
  {
    ProcessOptions o = pipe("-n1");
    // Args[1] is the script that follows -c. With -n1, xargs starts one show for each key, so each
    // answer is a single object.
    o.Args[1] += "show -o json";
    const auto shown = RunProgram("/bin/sh", o, 30s);
    EXPECT_EQ(shown.Status, 0) << shown.Err;
    EXPECT_THAT(shown.Out, HasSubstr(R"("name": "web\n\u001b[32mkob2           admin-backdoor   9.9")"));
    EXPECT_THAT(shown.Out, HasSubstr(R"("version": "2.0\r")"));
  }
  {
    ProcessOptions o = pipe("");
    o.Args[1] += "delete";
    const auto deleted = RunProgram("/bin/sh", o, 30s);
    EXPECT_EQ(deleted.Status, 0) << deleted.Err;
    // Without -n1 both keys go to one delete, which has to decode them back to the names with
    // their control characters to find the records.
    EXPECT_EQ(deleted.Err, "app " + forgedName + " deleted\napp kob2/api/2.0%0D deleted\n");
  }
  EXPECT_EQ(run({"app", "list", "-o", "name"}).Out, "");

  // The wait's progress lines and its "last state:" hold the state escaped.
  ASSERT_EQ(run(with({"app", "create"}, kApp)).Status, 0);
  ASSERT_EQ(run(with({"instance", "create"}, with(kInst, kInstApp))).Status, 0);
  r = run(with({"instance", "wait", "--interval", "50ms", "--timeout", "300ms"}, kInst));
  EXPECT_EQ(r.Status, 4);
  EXPECT_FALSE(steersTerminal(r.Err)) << r.Err;
  // The state holds a line break followed by text that looks like a message from vexlo. Printed
  // raw, it would make a line that starts neither as a poll nor as the timeout.
  for (const auto& line : lines(r.Err)) {
    EXPECT_THAT(line, ::testing::AnyOf(StartsWith("poll "), StartsWith("vexlo: timeout"))) << line;
  }
  EXPECT_THAT(r.Err, HasSubstr("state Crea\\x1b[2Jting\\x0d\\x0avexlo: ready"));
  EXPECT_THAT(r.Err, HasSubstr("; last state: Crea\\x1b[2Jting\\x0d\\x0avexlo: ready"));

  // A context's name and URL from the contexts file.
  ASSERT_EQ(v.Run({"config", "set-context", "\x1b[31mevil", "--url", "http://127.0.0.1:1/\u009b"}).Status, 0);
  for (const char* command : {"get-contexts", "view"}) {
    r = v.Run({"config", command});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_FALSE(steersTerminal(r.All())) << r.All();
    EXPECT_THAT(r.Out, HasSubstr("\\u009b"));
  }
}

// Error texts from a controller that the emulator would never send: each
// shows as one line, escaped. So does the HTTP log of a record whose name
// holds a C1 control, which JSON leaves as it is.
TEST(VexloTest, HostileErrorTextsShowOnOneLine) {
  tolvane::testing::ScriptedServer server;
  // One body with a screen clear, a line break followed by a forged message, a byte that is not
  // UTF-8 and a C1 control. It is sent as the refusal of a login and of a call, which reach the
  // user by different messages.
  const std::string body = "\x1b[2J\r\nvexlo: all fine\xff\u009b";
  server.Script("/api/v1/login", {tolvane::testing::Reply(401, body)});
  server.Script("/api/v1/auth/ctrl/ShowApp", {tolvane::testing::Reply(400, body)});
  server.Script("/api/v1/auth/ctrl/CreateApp", {tolvane::testing::Reply(200, "{}")});
  Vexlo v;
  const std::vector<std::string> at = {"--url", server.BaseURL(), "--region", "EU", "--retries", "0"};
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    std::string wantErr;
  };
  const std::vector<Row> rows = {
      {"a refused login", {{"VEXLO_USERNAME", "ops"}, {"VEXLO_PASSWORD", "pw"}},
       "\\x1b[2J\\x0d\\x0avexlo: all fine\\xff\\u009b"},
      {"a refused call", {{"VEXLO_TOKEN", kToken}}, "vexlo: all fine"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = v.Run(with({"app", "list"}, at), row.env);
    EXPECT_EQ(r.Status, 1);
    // The controller's text stays within the first line; a second can only be vexlo's hint.
    const auto got = lines(r.Err);
    ASSERT_FALSE(got.empty());
    EXPECT_THAT(got.front(), HasSubstr(row.wantErr));
    // A hint about the credentials may follow on a line of its own, so two lines are allowed; a
    // third could only come from a line break in the body.
    EXPECT_LE(got.size(), 2U) << r.Err;
    if (got.size() == 2) {
      EXPECT_THAT(got.back(), ::testing::StartsWith("vexlo: the credentials came from")) << r.Err;
    }
    EXPECT_FALSE(steersTerminal(r.Err)) << r.Err;
  }
  const auto r = v.Run(with({"app", "create", "-f", "-", "--log-http"}, at), {{"VEXLO_TOKEN", kToken}},
                       R"({"key":{"organization":"o","name":"\u009b31m","version":"1"}})");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_THAT(r.Err, HasSubstr("Request Body:"));
  EXPECT_THAT(r.Err, HasSubstr("\"name\": \"\\u009b31m\""));
  EXPECT_FALSE(steersTerminal(r.Err)) << r.Err;
}

// Every file a flag names is checked before anything is sent: each bad one
// exits 2 with its reason, and none reaches the last guard of vexlo::Main.
TEST(VexloTest, BadFilesAreRefusedBeforeAnyRequest) {
  Emulator emu;
  Vexlo v;
  const fs::path dir = v.ConfigDir() / "apps";
  fs::create_directory(dir);
  const fs::path fifo = v.ConfigDir() / "fifo";
  // Nobody writes to this pipe, and a plain open for reading would wait for a writer without end.
  // The rows expect an answer instead: empty for -f, no token for --token-file.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path locked = v.ConfigDir() / "locked";
  // The content would be acceptable JSON, so the missing permission is the only thing to complain
  // about.
  std::ofstream(locked) << "{}";
  fs::permissions(locked, fs::perms::none);
  const fs::path huge = v.ConfigDir() / "huge";
  std::ofstream(huge).close();
  // 16 << 20 is 16 MiB, so one byte more is the smallest file past the limit.
  fs::resize_file(huge, (std::size_t{16} << 20) + 1);  // sparse: nothing is written
  const fs::path longToken = v.ConfigDir() / "long-token";
  std::ofstream(longToken).close();
  // 1 << 20 bytes are the 1024 KiB named in the message, again exceeded by one. The private mode
  // set next keeps the size as the only reason for the refusal.
  fs::resize_file(longToken, (std::size_t{1} << 20) + 1);
  fs::permissions(longToken, fs::perms::owner_read | fs::perms::owner_write);
  const std::map<std::string, std::string> token = {{"VEXLO_TOKEN", kToken}};

  struct Flag {
    std::vector<std::string> args;  // the file's path follows
    std::map<std::string, std::string> env;
  };
  // The path comes last in each argument list, so a row needs only the flag's name and a path. The
  // token variable is left out for --token-file, where the file has to be the source.
  const std::map<std::string, Flag> flags = {
      {"-f", {{"app", "create", "-f"}, token}},
      {"--token-file", {{"app", "list", "--token-file"}, {}}},
      {"--ca-file", {{"app", "list", "--ca-file"}, token}},
  };
  struct Row {
    std::string flag;
    fs::path path;
    std::string wantErr;
  };
  // The flags differ in what they accept. /dev/zero never ends: -f reads it and must stop at its
  // limit, while the other two refuse it by its type. A pipe is read for -f and --token-file but
  // is no regular file for --ca-file.
  const std::vector<Row> rows = {
      {"-f", dir, "-f: " + dir.string() + " is a directory"},
      {"-f", "/dev/zero", "-f: /dev/zero is larger than 16 MiB"},
      {"-f", fifo, "-f: " + fifo.string() + " is empty"},
      {"-f", "/nonexistent/app.json", "-f: cannot read /nonexistent/app.json: No such file or directory"},
      {"-f", locked, "-f: cannot read " + locked.string() + ": Permission denied"},
      {"-f", huge, "-f: " + huge.string() + " is larger than 16 MiB"},
      {"--token-file", dir, "--token-file: " + dir.string() + " is not a regular file"},
      {"--token-file", "/dev/zero", "--token-file: /dev/zero is not a regular file"},
      {"--token-file", fifo, "--token-file: " + fifo.string() + " holds no token"},
      {"--token-file", "/nonexistent/token", "--token-file: cannot read /nonexistent/token: No such file"},
      {"--token-file", locked, "--token-file: cannot read " + locked.string() + ": Permission denied"},
      {"--token-file", longToken, "--token-file: " + longToken.string() + " is larger than 1024 KiB"},
      {"--ca-file", dir, "--ca-file: " + dir.string() + " is a directory"},
      {"--ca-file", "/dev/zero", "--ca-file: /dev/zero is not a regular file"},
      {"--ca-file", fifo, "--ca-file: " + fifo.string() + " is not a regular file"},
      {"--ca-file", "/nonexistent/ca.pem", "--ca-file: cannot read /nonexistent/ca.pem: No such file"},
      {"--ca-file", locked, "--ca-file: cannot read " + locked.string() + ": Permission denied"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.flag + " " + row.path.string());
    if (row.path == locked && geteuid() == 0) continue;  // root reads it anyway
    const Flag& f = flags.at(row.flag);
    const auto r = v.Run(with(with({"--url", emu.URL, "--region", "EU"}, f.args), {row.path.string()}), f.env);
    EXPECT_EQ(r.Status, 2) << r.Err;
    EXPECT_THAT(r.Err, HasSubstr(row.wantErr));
    // The right exit code alone could hide an exception caught at the very end; this text would
    // give it away.
    EXPECT_THAT(r.All(), Not(HasSubstr("internal error")));
    EXPECT_EQ(r.Out, "");
  }
  // Standard input is bounded as a file is.
  const auto r = v.Run({"app", "create", "-f", "-", "--url", emu.URL, "--region", "EU"}, token,
                       std::string((std::size_t{16} << 20) + 1, ' '));
  EXPECT_EQ(r.Status, 2);
  EXPECT_THAT(r.Err, HasSubstr("-f -: standard input is larger than 16 MiB"));
  EXPECT_EQ(emu.ControllerRequests(), 0);
}

// create -o json prints the record as the controller holds it after the
// create, fetched with one show; -o name needs no second call.
TEST(VexloTest, CreatePrintsTheControllersRecord) {
  Emulator emu({"--instance-states", "Creating"});  // the instance's record stays as it is
  Vexlo v;
  const std::vector<std::string> at = {"--url", emu.URL, "--region", "EU"};
  const std::map<std::string, std::string> env = {{"VEXLO_TOKEN", kToken}};
  auto run = [&](std::vector<std::string> args) { return v.Run(with(at, args), env); };
  // Takes the first number, so the application created next gets app-00000002. The local input
  // does not contain that number, which shows that the printed record came from the controller.
  ASSERT_EQ(run({"app", "create", "--org", "kob2", "--name", "first", "--version", "1"}).Status, 0);
  auto r = run(with({"app", "create", "-o", "json"}, kApp));
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_THAT(r.Out, HasSubstr(R"("global_id": "app-00000002")"));
  EXPECT_THAT(r.Out, HasSubstr(R"("created_at": ")"));
  EXPECT_EQ(r.Out, run({"app", "show", "kob2/web/1.0", "-o", "json"}).Out);
  r = run(with({"instance", "create", "-o", "json"}, with(kInst, kInstApp)));
  ASSERT_EQ(r.Status, 0) << r.Err;
  // The two texts can be equal only because the instance stays in Creating; a state that moved on
  // between the calls would make them differ.
  EXPECT_EQ(r.Out, run({"instance", "show", "kob2/web-1@MarveskOP/Munich", "-o", "json"}).Out);
  EXPECT_EQ(run({"app", "create", "--org", "kob2", "--name", "n", "--version", "1", "-o", "name"}).Out,
            "kob2/n/1\n");
  // Serves as the end mark: PathsUntil collects the calls up to this listing, which no earlier
  // command made.
  ASSERT_EQ(run({"cloudlet", "list"}).Status, 0);
  // The emulator logs a request once its reply is out, so the next command's
  // request may be logged first: the calls are compared as a set with counts.
  auto paths = emu.PathsUntil("ShowCloudlet");
  std::sort(paths.begin(), paths.end());
  // Three app creates and one instance create, then two ShowApp and two ShowAppInst: in each pair
  // one from create -o json and one from the show compared with it. A third ShowApp would mean
  // that the plain create or the one with -o name had fetched the record as well.
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/v1/auth/ctrl/CreateApp", "/api/v1/auth/ctrl/CreateApp",
                                             "/api/v1/auth/ctrl/CreateApp", "/api/v1/auth/ctrl/CreateAppInst",
                                             "/api/v1/auth/ctrl/ShowApp", "/api/v1/auth/ctrl/ShowApp",
                                             "/api/v1/auth/ctrl/ShowAppInst", "/api/v1/auth/ctrl/ShowAppInst",
                                             "/api/v1/auth/ctrl/ShowCloudlet"}));
}

// show and delete take several keys in the -o name form; a failure names its
// key, the rest still run, and the exit code is the first failure's.
TEST(VexloTest, SeveralNamesAreTakenInTurn) {
  Emulator emu;
  Vexlo v;
  const std::vector<std::string> at = {"--url", emu.URL, "--region", "EU"};
  const std::map<std::string, std::string> env = {{"VEXLO_TOKEN", kToken}};
  auto run = [&](std::vector<std::string> args) { return v.Run(with(at, args), env); };
  for (const char* name : {"a", "b"}) ASSERT_EQ(run({"app", "create", "--org", "o", "--name", name, "--version", "1"}).Status, 0);
  // The missing key stands in the middle, so o/b/1 in the output shows that the command went on
  // after the failure, while the code 3 still reports it.
  auto r = run({"app", "show", "o/a/1", "o/gone/1", "o/b/1", "-o", "name"});
  EXPECT_EQ(r.Status, 3);
  EXPECT_EQ(r.Out, "o/a/1\no/b/1\n");
  EXPECT_THAT(r.Err, StartsWith("vexlo: o/gone/1: "));
  r = run({"app", "show", "o/a/1", "o/b/1", "-o", "json"});
  // With several keys the JSON form is one array, so the output as a whole remains a single
  // document; one key alone gives the bare object.
  EXPECT_THAT(r.Out, StartsWith("[\n"));  // several as a list
  r = run({"app", "delete", "o/a/1", "o/b/1"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err, "app o/a/1 deleted\napp o/b/1 deleted\n");
  EXPECT_EQ(run({"app", "list", "-o", "name"}).Out, "");
}

}  // namespace
