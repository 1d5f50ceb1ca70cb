// vexlo apply, diff and delete -f, and the -f records of create, as the
// binary runs them against the emulator binary: a session from the first
// diff to the last delete, the controller calls each makes, the manifests
// refused before anything changes, failures that leave the rest applied,
// waits, Ctrl-C, and the progress line on a terminal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/process.hpp"
#include "testing/programs.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using tolvane::testing::EmulatorProgram;
using tolvane::testing::Process;
using tolvane::testing::ProcessOptions;
using tolvane::testing::ProgramRun;
using tolvane::testing::RunProgram;
using tolvane::testing::VexloProgram;

// Each test starts its own emulator, points the vexlo binary at it and judges a run by its exit
// status, its two output streams and the controller calls the emulator counted. Manifests are
// written into the home of the Vexlo object and passed by path. The emulator has to be built
// first, since Vexlo copies its URL. Both sides must hold this same token: the emulator gets it at
// start, vexlo through VEXLO_TOKEN.
const std::string kToken = "apply-token-2024";
const std::string kCtrl = "/api/v1/auth/ctrl/";

// The emulator program, its controller requests counted by operation ("ShowApp", "CreateAppInst").
struct Emulator : EmulatorProgram {
  explicit Emulator(const std::vector<std::string>& flags = {})
      : EmulatorProgram(VEXLO_EMULATOR_BINARY, kToken, flags) {}
  // Hides the base method of the same name, which takes a whole path; without the qualifier this
  // would call itself forever.
  [[nodiscard]] int Count(const std::string& op) { return EmulatorProgram::Count(kCtrl + op); }
  // Those that change state.
  [[nodiscard]] int Changes() {
    const auto paths = ControllerPaths();
    return static_cast<int>(std::count_if(paths.begin(), paths.end(), [](const std::string& p) {
      // rfind(x, 0) == 0 means "starts with x". A path ending in ctrl/CreateApp counts,
      // ctrl/ShowApp does not, and neither does a path outside kCtrl. A read operation whose name
      // did not begin with Show would count as a change.
      return p.rfind(kCtrl, 0) == 0 && p.rfind(kCtrl + "Show", 0) != 0;
    }));
  }
};

// vexlo with the emulator's URL, region EU and token; its home holds the manifests.
class Vexlo : public VexloProgram {
 public:
  explicit Vexlo(const Emulator& emu) : VexloProgram(VEXLO_BINARY), url_(emu.URL) {}
  // The global flags go ahead of the command's own arguments, and `in` becomes its stdin. Tests
  // that expect "region EU" in a message rely on the region set here.
  [[nodiscard]] ProcessOptions Options(const std::vector<std::string>& args, std::string in = {}) const {
    std::vector<std::string> all = {"--url", url_, "--region", "EU"};
    all.insert(all.end(), args.begin(), args.end());
    return VexloProgram::Options(std::move(all), {{"VEXLO_TOKEN", kToken}}, std::move(in));
  }
  // Blocks until vexlo ends, within 60 s; a test that must act while it runs starts a Process from
  // Options instead.
  ProgramRun Run(const std::vector<std::string>& args, std::string in = {}) {
    return RunProgram(Binary(), Options(args, std::move(in)), 60s);
  }
  // Writing a name again replaces the text under the same path, so a path kept from the first call
  // then leads to the new manifest.
  std::string Write(const std::string& name, const std::string& text) { return Home().Write(name, text); }

 private:
  std::string url_;
};

// Four lines of YAML, with image_path on the fourth; the table of bad manifests counts on that for
// its line numbers. The version is quoted because a bare 1.0 is a number in YAML.
std::string app(const std::string& name, const std::string& image) {
  return "kind: App\nkey: {organization: kob2, name: " + name +
         ", version: '1.0'}\ndeployment: kubernetes\n"
         "image_path: " +
         image + "\n";
}
// The app_key matches what app() writes for the same name, version 1.0 included, so the two can be
// joined in one manifest. Messages name the record kob2/NAME@MarveskOP/CLOUDLET.
std::string instance(const std::string& name, const std::string& appName, const std::string& cloudlet = "Munich") {
  return "kind: AppInstance\nkey: {organization: kob2, name: " + name +
         ", cloudlet_key: {organization: MarveskOP, name: " + cloudlet +
         "}}\napp_key: {organization: kob2, name: " + appName + ", version: '1.0'}\n";
}
// Puts the YAML document separator between parts but not before the first: {a, b} gives a,
// "---\n", b. Each part must end in a newline, or the separator would not start its own line.
std::string docs(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "---\n") + p;
  return out;
}

// One session in which each step needs the state left by the step before, so the order cannot be
// changed.
TEST(VexloApplyTest, DiffApplyApplyAgainReplaceAndDelete) {
  Emulator emu;
  Vexlo v(emu);
  const std::string web = app("web", "nginx:1.25");
  const std::string file =
      v.Write("deploy.yaml", docs({web, instance("web-eu1", "web"), instance("web-eu2", "web", "Lisbon")}));

  auto r = v.Run({"diff", "-f", file});
  // As with the diff tool, 1 means differences were found and 0 means none; 2 is kept for refused
  // input.
  EXPECT_EQ(r.Status, 1) << r.Err;
  EXPECT_EQ(r.Out,
            "+ create app kob2/web/1.0\n"
            "+ create instance kob2/web-eu1@MarveskOP/Munich\n"
            "+ create instance kob2/web-eu2@MarveskOP/Lisbon\n");
  EXPECT_EQ(emu.Changes(), 0);

  // Clears the counted requests, so that the counts below belong to the next run alone. The apps
  // and instances stay, or the second apply could not find three unchanged records.
  emu.Forget();
  r = v.Run({"apply", "-f", file});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_THAT(r.Err, HasSubstr("app kob2/web/1.0 created\n"));
  EXPECT_THAT(r.Err, HasSubstr("instance kob2/web-eu2@MarveskOP/Lisbon created\n"));
  EXPECT_THAT(r.Err, HasSubstr("3 created\n"));
  EXPECT_EQ(emu.Count("CreateApp"), 1);
  EXPECT_EQ(emu.Count("CreateAppInst"), 2);

  // Applied again: two list calls and nothing else.
  emu.Forget();
  r = v.Run({"apply", "-f", file});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_THAT(r.Err, HasSubstr("instance kob2/web-eu1@MarveskOP/Munich unchanged\n"));
  EXPECT_THAT(r.Err, HasSubstr("3 unchanged\n"));
  // One list call per kind, however many records the manifest has. This also needs Count to match
  // the whole path: a prefix match would find ShowAppInst too and give 2.
  EXPECT_EQ(emu.Count("ShowApp"), 1);
  EXPECT_EQ(emu.Count("ShowAppInst"), 1);
  EXPECT_EQ(emu.Changes(), 0);
  r = v.Run({"diff", "-f", file});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "");
  EXPECT_THAT(v.Run({"diff", "-f", file, "-v"}).Out, HasSubstr("= unchanged app kob2/web/1.0\n"));

  // A changed image differs: shown, left alone, replaced only when asked.
  v.Write("deploy.yaml",
          docs({app("web", "nginx:1.27"), instance("web-eu1", "web"), instance("web-eu2", "web", "Lisbon")}));
  r = v.Run({"diff", "-f", file});
  EXPECT_EQ(r.Status, 1);
  // An exact match: the two instances are unchanged and so must not be listed.
  EXPECT_EQ(r.Out, "~ differs app kob2/web/1.0: image_path: \"nginx:1.25\" -> \"nginx:1.27\"\n");
  emu.Forget();
  r = v.Run({"apply", "-f", file});
  // Leaving a differing record alone is not success: the controller still does not match the
  // manifest.
  EXPECT_EQ(r.Status, 1);
  EXPECT_THAT(r.Err, HasSubstr("app kob2/web/1.0 not changed: --replace changes it (image_path: \"nginx:1.25\" -> "
                               "\"nginx:1.27\")"));
  EXPECT_EQ(emu.Changes(), 0);
  r = v.Run({"apply", "-f", file, "--dry-run", "--replace"});
  // A dry run exits 0 even with changes to make, unlike diff, and prints its plan on stdout.
  EXPECT_EQ(r.Status, 0) << r.Err;
  // The instance itself equals its record; it is in the plan only because it runs the app being
  // replaced.
  EXPECT_THAT(r.Out, HasSubstr("-/+ replace instance kob2/web-eu1@MarveskOP/Munich (its app is replaced)\n"));
  EXPECT_EQ(emu.Changes(), 0);
  r = v.Run({"apply", "-f", file, "--replace", "-o", "json"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_THAT(r.Out, HasSubstr("\"outcome\": \"replaced\""));
  EXPECT_THAT(v.Run({"app", "show", "--org", "kob2", "--name", "web", "--version", "1.0", "-o", "json"}).Out,
              HasSubstr("nginx:1.27"));
  // Without --replace this exited 1 while the image differed, so 0 shows that nothing differs any
  // more.
  EXPECT_EQ(v.Run({"apply", "-f", file}).Status, 0);

  r = v.Run({"delete", "-f", file});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_THAT(r.Err, HasSubstr("3 deleted\n"));
  // Deleting what is already gone is success, so the command can be repeated.
  r = v.Run({"delete", "-f", file});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_THAT(r.Err, HasSubstr("app kob2/web/1.0 already gone\n"));
  EXPECT_EQ(v.Run({"app", "list", "-o", "name"}).Out, "");
}

TEST(VexloApplyTest, PruneDeletesWhatTheManifestDoesNotHoldAndDirectoriesAreRead) {
  Emulator emu;
  Vexlo v(emu);
  v.Write("deploy/apps.yaml", docs({app("web", "nginx"), app("old", "old")}));
  // A JSON array of two instances beside a YAML file of apps: one run reads both formats. Each
  // instance uses one of the two apps, so the smaller manifest below leaves one app and its
  // instance over.
  v.Write(
      "deploy/eu/instances.json",
      R"([{"kind":"AppInstance","key":{"organization":"kob2","name":"web-1","cloudlet_key":)"
      R"({"organization":"MarveskOP","name":"Munich"}},"app_key":{"organization":"kob2","name":"web","version":"1.0"}},)"
      R"({"kind":"AppInstance","key":{"organization":"kob2","name":"old-1","cloudlet_key":)"
      R"({"organization":"MarveskOP","name":"Munich"}},"app_key":{"organization":"kob2","name":"old","version":"1.0"}}])");
  const std::string root = v.Home() / "deploy";
  // Without -R the subdirectory's instances are not read.
  EXPECT_EQ(v.Run({"diff", "-f", root}).Out, "+ create app kob2/web/1.0\n+ create app kob2/old/1.0\n");
  // ASSERT, because pruning has nothing to find unless all four records were created.
  ASSERT_EQ(v.Run({"apply", "-f", root, "-R"}).Status, 0);

  const std::string smaller = v.Write("small.yaml", docs({app("web", "nginx"), instance("web-1", "web")}));
  auto r = v.Run({"diff", "-f", smaller, "--prune"});
  EXPECT_EQ(r.Status, 1);
  // The instance goes before the app it uses, the reverse of the order for creating. web and web-1
  // are in both manifests and so are not listed.
  EXPECT_EQ(r.Out,
            "- delete instance kob2/old-1@MarveskOP/Munich (not in the manifest)\n"
            "- delete app kob2/old/1.0 (not in the manifest)\n");
  r = v.Run({"apply", "-f", smaller, "--prune"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(v.Run({"app", "list", "-o", "name"}).Out, "kob2/web/1.0\n");
}

// Each manifest is refused with exit 2, naming every problem with its place;
// nothing is sent that changes state.
TEST(VexloApplyTest, BadManifestsAreRefusedBeforeAnyChange) {
  Emulator emu;
  Vexlo v(emu);
  const std::string web = app("web", "nginx");
  // `files` is a flat list of pairs, so its length must be even: the loop below steps by two and
  // reads i + 1. Every text in wantErr must appear, which lets one row check that several problems
  // are reported together.
  struct Row {
    std::vector<std::string> files;  // name, text, name, text ...
    std::vector<std::string> wantErr;
  };
  const std::vector<Row> rows = {
      {{"a.json", R"({"kind":"App","key":{"organization":"kob2","name":"x","version":"1"},"imagepath":"foo"})"},
       {"a.json: line 1, column 70: json: unknown key \"imagepath\"; did you mean \"image_path\"?"}},
      {{"a.yaml", web + "image_path: other\nserverless_config: {ram: '512'}\n"},
       {"a.yaml: line 5, column 1: yaml: duplicate key \"image_path\": first given at line 4, column 1",
        "a.yaml: line 6, column 26: yaml: cannot decode the quoted scalar \"512\" into int64 for field "
        "\"serverless_config.ram\""}},
      {{"a.yaml", web, "b.yaml", web},
       {"b.yaml: line 1, column 1: the App \"kob2/web/1.0\" is given twice; first at "}},
      {{"a.yaml", "kind: AppInstance\nkey: {organization: kob2, name: i}\n"},
       {"a.yaml: line 1, column 1: the AppInstance record has no \"key.cloudlet_key.organization\""}},
      {{"a.yaml", "kind: Ap\n"}, {"a.yaml: line 1, column 7: \"kind\" must be App or AppInstance, not \"Ap\""}},
      // Known only once the controller's state is read.
      {{"a.yaml", instance("i", "nowhere")},
       {"a.yaml: line 1, column 1: the AppInstance \"kob2/i@MarveskOP/Munich\" uses the app \"kob2/nowhere/1.0\", "
        "which is neither in the manifest nor on the controller in region \"EU\""}},
  };
  for (const auto& row : rows) {
    // The first element only holds the place for the verb, which the inner loop sets.
    std::vector<std::string> args = {"apply"};
    for (std::size_t i = 0; i < row.files.size(); i += 2) {
      args.push_back("-f");
      // Rows reuse names such as a.yaml and overwrite them. A file left by an earlier row does no
      // harm, since only this row's paths are passed.
      args.push_back(v.Write(row.files[i], row.files[i + 1]));
    }
    SCOPED_TRACE(row.files[1]);
    for (const char* verb : {"apply", "diff"}) {
      args[0] = verb;
      const auto r = v.Run(args);
      EXPECT_EQ(r.Status, 2) << r.Err;
      for (const auto& want : row.wantErr) EXPECT_THAT(r.Err, HasSubstr(want));
      EXPECT_EQ(r.Out, "");
    }
  }
  // Covers every row at once, as the counts are never cleared. The last row may read the
  // controller's state, but Show calls are not counted here.
  EXPECT_EQ(emu.Changes(), 0);
  EXPECT_THAT(v.Run({"apply"}).Err, HasSubstr("--filename is required"));
}

TEST(VexloApplyTest, AFailedRecordLeavesTheRestAppliedAndWaitsReportEachInstance) {
  // A new instance is first Creating and then Ready, so --wait has a state to sit through.
  Emulator emu({"--instance-states", "Creating,Ready"});
  Vexlo v(emu);
  // An instance on a cloudlet the controller does not have fails; the rest is applied.
  const std::string file =
      v.Write("m.yaml", docs({app("web", "nginx"), instance("web-1", "web"), instance("web-x", "web", "Atlantis")}));
  // The short interval keeps the test quick, and the 20 s timeout lies well below the 60 s of Run,
  // so vexlo's own limit would come first.
  auto r = v.Run({"apply", "-f", file, "--wait", "--interval", "50ms", "--timeout", "20s", "--parallel", "2"});
  // One failed record makes the whole run exit 1, though web-1 was created and became ready.
  EXPECT_EQ(r.Status, 1) << r.Err;
  EXPECT_THAT(r.Err, HasSubstr("instance kob2/web-1@MarveskOP/Munich created, ready\n"));
  EXPECT_THAT(r.Err, HasSubstr("instance kob2/web-x@MarveskOP/Atlantis failed: "));
  EXPECT_THAT(r.Err, HasSubstr("cloudlet MarveskOP/Atlantis not found in region EU"));

  // A wait that sees a failure state exits 4.
  Emulator failing({"--instance-states", "Creating,CreateError"});
  Vexlo w(failing);
  const std::string f2 = w.Write("m.yaml", docs({app("web", "nginx"), instance("web-1", "web")}));
  r = w.Run({"apply", "-f", f2, "--wait", "--interval", "50ms", "--timeout", "20s"});
  // Not 1: the create call itself succeeded, and only the wait after it ended badly.
  EXPECT_EQ(r.Status, 4) << r.Err;
  EXPECT_THAT(r.Err, HasSubstr("instance kob2/web-1@MarveskOP/Munich created, not ready: instance entered error state: "
                               "CreateError"));
}

TEST(VexloApplyTest, CtrlCStartsNoNewCallAndReportsWhatWasDone) {
  // Each call is slowed by 300 ms. Twenty creates, two at a time, then take about 10 x 300 ms = 3
  // s, which leaves room to interrupt in the middle.
  Emulator emu({"--fault-rate", "1", "--faults", "latency", "--latency", "300ms"});
  Vexlo v(emu);
  std::vector<std::string> apps;
  for (int i = 0; i < 20; ++i) apps.push_back(app("app-" + std::to_string(i), "nginx"));
  const std::string file = v.Write("many.yaml", docs(apps));
  Process p(VEXLO_BINARY, v.Options({"apply", "-f", file, "--parallel", "2"}));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Waits for the first finished record, so that there is work done as well as work left when the
  // signal comes. The deadline keeps the loop from running forever if no record is ever reported.
  while (p.Err().find(" created") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(p.Signal(SIGINT));
  // 130 is 128 plus 2, the number of SIGINT, as shells report it.
  EXPECT_EQ(p.Wait(20s), 130) << p.Err();
  EXPECT_THAT(p.Err(), HasSubstr("interrupted"));
  EXPECT_THAT(p.Err(), HasSubstr(" not started"));
  // How many were created depends on timing, so the test asks only that some were never sent.
  EXPECT_LT(emu.Count("CreateApp"), 20);
}

TEST(VexloApplyTest, OnATerminalOneLineShowsTheProgress) {
  Emulator emu;
  Vexlo v(emu);
  const std::string file = v.Write("m.yaml", docs({app("web", "nginx"), instance("web-1", "web")}));
  std::string command = VEXLO_BINARY;
  // script takes the command as one shell string, so each argument is put in single quotes and
  // must not contain one itself.
  for (const auto& a : v.Options({"apply", "-f", file}).Args) command += " '" + a + "'";
  // Kept for its environment, which carries the token; the URL and region are already inside the
  // command string.
  ProcessOptions o = v.Options({});
  // script runs the command on a pseudo-terminal: -q drops its own messages, -e passes on the exit
  // status, -c gives the command, and /dev/null takes the recording.
  o.Args = {"-qec", command, "/dev/null"};
  const auto tty = RunProgram("/usr/bin/script", o, 30s);
  EXPECT_EQ(tty.Status, 0) << tty.All();
  // The carriage return and the erase-to-end-of-line code redraw the line in place. It is looked
  // for in Out because the command's stdout and stderr share the one terminal.
  EXPECT_THAT(tty.Out, HasSubstr("\r\x1b[Kapplying: 2/2 done, 0 failed, 0 running"));
  EXPECT_THAT(tty.Out, Not(HasSubstr("app kob2/web/1.0 created")));
}

// The -f records of create: checked keys, several records at once.
TEST(VexloApplyTest, CreateRecordFilesAreCheckedAndMayHoldSeveralRecords) {
  Emulator emu;
  Vexlo v(emu);
  auto r =
      v.Run({"app", "create", "-f", v.Write("typo.json", R"({"key":{"organization":"kob2","name":"web","version":"1"},
  "imagepath":"foo"})")});
  EXPECT_EQ(r.Status, 2);
  EXPECT_THAT(r.Err,
              HasSubstr("typo.json: line 2, column 3: json: unknown key \"imagepath\"; did you mean \"image_path\"?"));
  r = v.Run({"app", "create", "-f", "-"},
            R"({"key":{"organization":"kob2","name":"web","version":"1"},"image_path":"a","Image_Path":"b"})");
  EXPECT_EQ(r.Status, 2);
  // Keys are compared without regard to case, so Image_Path repeats image_path; its opening quote
  // is character 76 of the line.
  EXPECT_THAT(r.Err, HasSubstr("<stdin>: line 1, column 76: json: duplicate key \"Image_Path\""));
  EXPECT_EQ(emu.Changes(), 0);

  // A key the reading rules know, in another case, is taken.
  r = v.Run({"app", "create", "-f", "-"},
            R"({"Key":{"organization":"kob2","name":"web","version":"1"},"Image_Path":"x"})");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_THAT(v.Run({"app", "show", "--org", "kob2", "--name", "web", "--version", "1", "-o", "json"}).Out,
              HasSubstr("\"image_path\": \"x\""));

  // JSON lines, then what -o json prints, given back.
  r = v.Run({"app", "create", "-f", "-", "-o", "name"},
            "{\"key\":{\"organization\":\"kob2\",\"name\":\"a\",\"version\":\"1\"}}\n"
            "{\"key\":{\"organization\":\"kob2\",\"name\":\"b\",\"version\":\"1\"}}\n");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "kob2/a/1\nkob2/b/1\n");
  // Holds web, a and b in the order they were created; the steps below feed it back as input three
  // times.
  const std::string listed = v.Run({"app", "list", "-o", "json"}).Out;
  for (const char* name : {"a", "b", "web"}) {
    // The three must be gone first, so that the create below starts from none of them.
    ASSERT_EQ(v.Run({"app", "delete", "--org", "kob2", "--name", name, "--version", "1"}).Status, 0);
  }
  r = v.Run({"app", "create", "-f", "-"}, listed);
  EXPECT_EQ(r.Status, 0) << r.Err;
  // The same order as in `listed`, so the records were created in the order they were read.
  EXPECT_EQ(v.Run({"app", "list", "-o", "name"}).Out, "kob2/web/1\nkob2/a/1\nkob2/b/1\n");
  // show acts on each record; a command that takes one says so.
  r = v.Run({"app", "show", "-f", "-", "-o", "name"}, listed);
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "kob2/web/1\nkob2/a/1\nkob2/b/1\n");
  r = v.Run({"app", "list", "-f", "-"}, listed);
  // list uses its record as a filter, and three records cannot be one filter.
  EXPECT_EQ(r.Status, 2);
  EXPECT_THAT(r.Err, HasSubstr("<stdin>: holds 3 records; this command takes one"));
  // A region is apply's.
  r = v.Run({"app", "create", "-f", "-"}, "kind: App\nregion: US\nkey: {organization: kob2, name: us, version: 1}\n");
  EXPECT_EQ(r.Status, 2);
  EXPECT_THAT(r.Err, HasSubstr("<stdin>: line 1, column 1: a record's \"region\" is for vexlo apply"));
}

}  // namespace
