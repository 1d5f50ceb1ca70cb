// The state file as the emulator program keeps it: a restart serves the same
// state, a reset is kept too, a seed is refused by a file that holds a state,
// a file is held by one emulator at a time, files it cannot read are refused,
// and after a SIGKILL amid changes from several threads every answered change
// is there and none is there in part.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emulator/test_binary.hpp"
#include "tolvane/v2/manifest.hpp"

namespace tolvane::emulator {
namespace {

using test::EmulatorProcess;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Region and name are the parts that vary; organization and version are fixed, so two calls with
// the same pair make the same app key, which CreateApp refuses as a duplicate. Names go into the
// JSON unescaped and must hold no quotes or backslashes.
std::string createApp(const std::string& region, const std::string& name) {
  return R"({"region":")" + region + R"(","app":{"key":{"organization":"kob2","name":")" + name +
         R"(","version":"1"},"deployment":"kubernetes"}})";
}
// The cloudlet is fixed too, so the region an instance is created in must have Munich, or
// CreateAppInst answers 400.
std::string instKey(const std::string& name) {
  return R"({"organization":"kob2","name":")" + name +
         R"(","cloudlet_key":{"organization":"MarveskOP","name":"Munich"}})";
}
// The region is EU, so the app must have been made there first: CreateAppInst looks for it in the
// instance's own region.
std::string createInst(const std::string& name, const std::string& app) {
  return R"({"region":"EU","appinst":{"key":)" + instKey(name) + R"(,"app_key":{"organization":"kob2","name":")" + app +
         R"(","version":"1"}}})";
}
std::string showInst(const std::string& name) { return R"({"region":"EU","appinst":{"key":)" + instKey(name) + "}}"; }
std::string deleteInst(const std::string& name) { return R"({"region":"EU","appinst":{"key":)" + instKey(name) + "}}"; }
std::string deleteApp(const std::string& name) {
  return R"({"region":"EU","app":{"key":{"organization":"kob2","name":")" + name + R"(","version":"1"}}})";
}

test::HttpReply ctrl(const EmulatorProcess& emu, const std::string& op, const std::string& body) {
  return emu.Call("POST", "/api/v1/auth/ctrl/" + op, body);
}

// Cloudlets have to be allowed because the emulator's state lists them next to apps and instances.
// A parse failure marks the test as failed and gives an empty manifest, so the caller runs on
// without touching a missing value.
Manifest readState(const std::string& json) {
  ManifestReadOptions read;
  read.AllowCloudlets = true;
  auto m = ParseManifest(json, "state", read);
  EXPECT_TRUE(m) << m.error().Message();
  return m ? *m : Manifest{};
}

// Three emulators run on one file in turn. The first seeds and changes it, the second must serve
// those changes and then resets, and the third must serve the seed. Whole state texts are
// compared, so a lost field shows as well as a lost record.
TEST(StateFile, ARestartServesTheSameStateAndAResetIsKept) {
  TempDir dir;
  const std::string db = dir / "emulator.db";
  const std::string seed = dir.Write(
      "seed.yaml",
      "kind: Cloudlet\nregion: US\nkey: {organization: MarveskOP, name: Denver}\nusage: {usage: {cpu: 8}}\n---\n"
      "kind: Cloudlet\nregion: EU\nkey: {organization: MarveskOP, name: Munich}\n");
  std::string before, seeded;
  {
    EmulatorProcess emu({"--load", seed, "--state", db});
    ASSERT_FALSE(emu.URL.empty()) << emu.Process().Err();
    // Taken before the first change, this is what the state must equal again after the reset.
    seeded = emu.State();
    ASSERT_EQ(ctrl(emu, "CreateApp", createApp("EU", "web")).Status, 200);
    ASSERT_EQ(ctrl(emu, "CreateApp", createApp("US", "api")).Status, 200);
    for (const char* name : {"web-1", "web-2", "web-3"}) {
      ASSERT_EQ(ctrl(emu, "CreateAppInst", createInst(name, "web")).Status, 200);
    }
    ASSERT_EQ(ctrl(emu, "ShowAppInst", showInst("web-1")).Status, 200);  // Ready at its first poll
    // A state set by hand is stored apart from the poll count, so this covers a second way an
    // instance's state has to survive the restart.
    ASSERT_EQ(emu.Call("PUT", "/_emulator/instance-state",
                       R"({"region":"EU","key":)" + instKey("web-2") + R"(,"state":"CreateError"})")
                  .Status,
              200);
    // A removal must reach the file as well: web-3 would otherwise come back with the restart.
    ASSERT_EQ(ctrl(emu, "DeleteAppInst", deleteInst("web-3")).Status, 200);
    ASSERT_EQ(ctrl(emu, "RefreshAppInst", showInst("web-1")).Status, 200);
    // Taken after the last change, since the next emulator's state is compared with it as a whole.
    before = emu.State();

    // Held by this emulator, the file is refused to another.
    auto second = test::RunEmulator({"--token", "t", "--state", db});
    EXPECT_EQ(second.Status, 1);
    EXPECT_THAT(second.Err, HasSubstr("the state file " + db + " is in use by another emulator"));
    // The exit is waited for because the file stays held while this process lives, and the runs
    // below open it again.
    ASSERT_TRUE(emu.Process().Signal(SIGTERM));
    ASSERT_EQ(emu.Process().Wait(10s), 0);
  }
  // These checks keep the later comparison from passing on two states that both lack the changes.
  EXPECT_THAT(before, HasSubstr(R"("name":"web-1",)"));
  EXPECT_THAT(before, HasSubstr(R"("state":"CreateError")"));
  EXPECT_THAT(before, Not(HasSubstr("web-3")));

  // A file that holds a state takes no seed.
  auto seededAgain = test::RunEmulator({"--token", "t", "--state", db, "--load", seed});
  EXPECT_EQ(seededAgain.Status, 1);
  EXPECT_THAT(seededAgain.Err, HasSubstr("the state file " + db + " holds a state already"));

  {
    EmulatorProcess emu({"--state", db});
    ASSERT_FALSE(emu.URL.empty()) << emu.Process().Err();
    EXPECT_EQ(emu.State(), before);  // apps, instances, states, identifiers, times
    // Identifiers go on counting: app-1, app-2, then appinst-3..5.
    const auto created = ctrl(emu, "CreateApp", createApp("EU", "later"));
    ASSERT_EQ(created.Status, 200);
    EXPECT_THAT(emu.State(), HasSubstr(R"("global_id":"app-00000006")"));
    ASSERT_EQ(emu.Call("POST", "/_emulator/reset").Status, 200);
    EXPECT_EQ(emu.State(), seeded);
    ASSERT_EQ(emu.Process().Terminate(), 0);
  }
  EmulatorProcess emu({"--state", db});
  ASSERT_FALSE(emu.URL.empty()) << emu.Process().Err();
  EXPECT_EQ(emu.State(), seeded);  // the reset was kept
  // The reset restores the records but does not turn the counter back: "later" took 6 and is gone,
  // yet the next app gets 7, so an identifier is not handed out twice.
  ASSERT_EQ(ctrl(emu, "CreateApp", createApp("EU", "after-reset")).Status, 200);
  EXPECT_THAT(emu.State(), HasSubstr(R"("global_id":"app-00000007")"));
}

// Each case must end the emulator with status 1 and a message that names its own reason, not just
// any failure.
TEST(StateFile, FilesItCannotReadAreRefusedWithAReason) {
  TempDir dir;
  // Makes a real SQLite file with the given SQL and closes it before returning, so the emulator
  // meets a finished file that no one else has open. Returning the path lets the table below build
  // its files in place.
  auto withSQL = [&](const std::string& name, const char* sql) {
    const std::string path = dir / name;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    return path;
  };
  struct Case {
    std::string Path, Want;
  };
  // The first two files are valid SQLite and fail on what they hold: version 9 is above
  // kSchemaVersion, which is 1, and a foreign table shows another owner. The third is no database,
  // and the fourth cannot be made because its directory is missing.
  const std::vector<Case> cases = {
      {withSQL("newer.db", "PRAGMA user_version = 9"), "is of a newer emulator (schema 9; this one reads up to 1)"},
      {withSQL("other.db", "CREATE TABLE notes(text)"), "is not a state file: it holds tables of another program"},
      {dir.Write("text.db", "not a database, but long enough to be looked at as one\n"), "is not a state file"},
      {dir / "missing/dir/x.db", "state file " + dir / "missing/dir/x.db" + ": cannot open it"},
  };
  for (const Case& c : cases) {
    auto run = test::RunEmulator({"--token", "t", "--state", c.Path});
    EXPECT_EQ(run.Status, 1) << c.Path;
    EXPECT_THAT(run.Err, HasSubstr(c.Want)) << c.Path;
  }
}

// One thread's changes, one after the other, as the emulator answered them.
struct Op {
  // Poll stands among the changes because a first ShowAppInst moves an instance from Creating to
  // Ready, which the file has to keep too.
  enum Kind { CreateApp, CreateInst, Poll, DeleteInst, DeleteApp } What;
  std::string Name;
  bool Answered = false;  // 200; otherwise it was in flight when the emulator died
};

// Six threads create, poll and delete until the process is killed, each noting what it asked and
// what was answered. A second emulator then opens the file, and its state is held against those
// notes. A change without an answer may have been committed or not, so both outcomes pass for it.
TEST(StateFile, AfterSIGKILLEveryAnsweredChangeIsThereAndNoneInPart) {
  // The trace prints the number on failure. It fixes the delay before the kill, not how the
  // threads interleave.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);
  TempDir dir;
  const std::string db = dir / "emulator.db";
  auto emu = std::make_unique<EmulatorProcess>(std::vector<std::string>{"--state", db, "--quiet", "--threads", "4"});
  ASSERT_FALSE(emu->URL.empty()) << emu->Process().Err();

  constexpr int kThreads = 6;
  // Sized before the threads start, and thread t touches ops[t] alone, so the lists need no lock.
  // They are read after the joins.
  std::vector<std::vector<Op>> ops(kThreads);
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto run = [&](Op::Kind kind, const std::string& name, const std::string& op, const std::string& body) {
        // Noted before the request is sent, so a change cut off by the kill is still on the list,
        // with Answered false.
        ops[t].push_back({kind, name});
        const auto reply = ctrl(*emu, op, body);
        // No HTTP reply at all is the expected end of a thread. A reply other than 200 also ends
        // it, but is counted as unexpected.
        if (reply.Code != CURLE_OK) return false;  // the emulator is gone
        if (reply.Status != 200) ++unexpected;
        ops[t].back().Answered = reply.Status == 200;
        return reply.Status == 200;
      };
      // The loop has no end of its own; a thread leaves it when run returns false.
      for (int i = 0;; ++i) {
        const std::string app = "a" + std::to_string(t) + "-" + std::to_string(i);
        const std::string inst = "i" + std::to_string(t) + "-" + std::to_string(i);
        if (!run(Op::CreateApp, app, "CreateApp", createApp("EU", app))) return;
        if (!run(Op::CreateInst, inst, "CreateAppInst", createInst(inst, app))) return;
        if (!run(Op::Poll, inst, "ShowAppInst", showInst(inst))) return;
        // At i = 1 pair 0 is deleted, at i = 3 pair 2, and so on, while the odd pairs stay, so the
        // file must show both kept and removed names. The instance goes first because DeleteApp
        // refuses an app still in use.
        if (i % 2 == 1) {  // the previous pair goes again
          const std::string prevApp = "a" + std::to_string(t) + "-" + std::to_string(i - 1);
          const std::string prevInst = "i" + std::to_string(t) + "-" + std::to_string(i - 1);
          if (!run(Op::DeleteInst, prevInst, "DeleteAppInst", deleteInst(prevInst))) return;
          if (!run(Op::DeleteApp, prevApp, "DeleteApp", deleteApp(prevApp))) return;
        }
      }
    });
  }
  // A random moment lets the kill land at different points of a transaction from run to run.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(150, 900)(random)));
  ASSERT_TRUE(emu->Process().Signal(SIGKILL));
  emu->Process().Wait(10s);
  for (auto& th : threads) th.join();
  EXPECT_EQ(unexpected, 0);

  emu = std::make_unique<EmulatorProcess>(std::vector<std::string>{"--state", db});
  ASSERT_FALSE(emu->URL.empty()) << emu->Process().Err();
  const Manifest state = readState(emu->State());
  // The maps point into state.Records, so state must outlive them unchanged. The name is enough as
  // a key, as the apps and instances here share region, organization, version and cloudlet.
  std::map<std::string, const ManifestRecord*> apps, instances;
  for (const auto& r : state.Records) {
    if (r.Kind == ManifestKind::kApp) apps[r.App.Key.Name] = &r;
    if (r.Kind == ManifestKind::kAppInstance) instances[r.AppInstance.Key.Name] = &r;
  }

  // What each name must be now: there, gone, or either for the change in
  // flight (then whole if there).
  enum class Want { There, Gone, Either };
  std::map<std::string, Want> wantApps, wantInstances;
  std::map<std::string, std::string> wantState;  // of the instances there: empty when either may be
  size_t answered = 0;
  // A name carries its thread's number and so appears in one list only. Reading that list in order
  // lets the last change win: created and then deleted ends as Gone, and a delete without an
  // answer turns There into Either.
  for (const auto& list : ops) {
    for (const Op& op : list) {
      answered += op.Answered ? 1 : 0;
      auto& want = (op.What == Op::CreateApp || op.What == Op::DeleteApp) ? wantApps : wantInstances;
      if (op.What == Op::CreateInst) wantState[op.Name] = "Creating";
      // A poll says nothing about whether the instance exists, so it sets the expected state and
      // leaves want alone. Without an answer the instance may be Creating or Ready, hence the
      // empty string.
      if (op.What == Op::Poll) {
        wantState[op.Name] = op.Answered ? "Ready" : "";
      } else if (!op.Answered) {
        want[op.Name] = Want::Either;
      } else {
        want[op.Name] = (op.What == Op::CreateApp || op.What == Op::CreateInst) ? Want::There : Want::Gone;
      }
    }
  }
  // With few changes the checks below would pass without having tested much.
  EXPECT_GT(answered, 50U) << "the emulator was killed before the load got going";
  std::cout << answered << " changes answered before the SIGKILL\n";
  for (const auto& [name, want] : wantApps) {
    const auto it = apps.find(name);
    if (want != Want::Either) {
      EXPECT_EQ(it != apps.end(), want == Want::There) << "app " << name;
    }
    if (it == apps.end()) continue;
    // The store fills these fields while creating the app, so a record kept in part would show
    // here. This is checked for changes in flight too.
    EXPECT_THAT(it->second->App.GlobalID, ::testing::StartsWith("app-")) << name;
    EXPECT_FALSE(it->second->App.CreatedAt.empty()) << name;
    EXPECT_EQ(it->second->App.Deployment, "kubernetes") << name;
  }
  for (const auto& [name, want] : wantInstances) {
    const auto it = instances.find(name);
    if (want != Want::Either) {
      EXPECT_EQ(it != instances.end(), want == Want::There) << "instance " << name;
    }
    if (it == instances.end()) continue;
    const auto& i = it->second->AppInstance;
    EXPECT_THAT(i.UniqueID, ::testing::StartsWith("appinst-")) << name;
    EXPECT_FALSE(i.IngressURL.empty()) << name;
    EXPECT_NE(i.CloudletLoc.Latitude, 0) << name;
    // An app is made before its instance and deleted after it, so at no point of the kill may an
    // instance be left without its app.
    EXPECT_EQ(apps.count(i.AppKey.Name), 1U) << "the app of " << name;
    if (want == Want::There && !wantState[name].empty()) {
      EXPECT_EQ(i.State, wantState[name]) << name;
    }
  }
  // The reverse check: a record that no thread asked for must not appear.
  for (const auto& [name, r] : apps) EXPECT_EQ(wantApps.count(name), 1U) << "an app nobody made: " << name;
  for (const auto& [name, r] : instances)
    EXPECT_EQ(wantInstances.count(name), 1U) << "an instance nobody made: " << name;
  EXPECT_EQ(emu->Process().Terminate(), 0);
}

}  // namespace
}  // namespace tolvane::emulator
