// Apply on the mock (the order of dependent calls, the limit of calls at
// once, a failure's dependants skipped and nothing else, cancellation, the
// waits, the progress reports) and on the emulator (a manifest applied,
// applied again without a change, differing, replaced, pruned and deleted).

#include "tolvane/v2/apply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tolvane/emulator/emulator.hpp"
#include "testing/matchers.hpp"
#include "tolvane/v2/client.hpp"
#include "tolvane/v2/testing/mock_client.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using namespace tolvane::testing::matchers;
using ::testing::_;
using ::testing::NiceMock;

App app(const std::string& name) {
  App a;
  a.Key = {"kob2", name, "1.0"};
  a.ImagePath = "nginx:1";
  return a;
}

AppInstance instance(const std::string& name, const std::string& appName) {
  AppInstance i;
  i.Key = {"kob2", name, {"MarveskOP", "Munich"}};
  i.AppKey = {"kob2", appName, "1.0"};
  return i;
}

PlanStep stepOf(PlanAction action, const App& a) {
  PlanStep s;
  s.Action = action;
  s.Kind = ManifestKind::kApp;
  s.Region = "EU";
  s.App = a;
  return s;
}
PlanStep stepOf(PlanAction action, const AppInstance& i) {
  PlanStep s;
  s.Action = action;
  s.Kind = ManifestKind::kAppInstance;
  s.Region = "EU";
  s.AppInstance = i;
  return s;
}

// The calls made, in the order they began.
class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Where call stands in the log; -1 when it is not there.
  long IndexOf(const std::string& call) {
    std::lock_guard lock(mu_);
    auto it = std::find(calls_.begin(), calls_.end(), call);
    return it == calls_.end() ? -1 : it - calls_.begin();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

void logCalls(NiceMock<testing::MockClient>& mock, CallLog& log) {
  ON_CALL(mock, CreateApp).WillByDefault([&log](const Context&, const NewAppInput& in) {
    log.Add("CreateApp " + in.App.Key.Name);
    return Error();
  });
  ON_CALL(mock, DeleteApp).WillByDefault([&log](const Context&, const AppKey& k, const std::string&) {
    log.Add("DeleteApp " + k.Name);
    return Error();
  });
  ON_CALL(mock, CreateAppInstance).WillByDefault([&log](const Context&, const NewAppInstanceInput& in) {
    log.Add("CreateAppInstance " + in.AppInst.Key.Name);
    return Error();
  });
  ON_CALL(mock, DeleteAppInstance).WillByDefault([&log](const Context&, const AppInstanceKey& k, const std::string&) {
    log.Add("DeleteAppInstance " + k.Name);
    return Error();
  });
}

std::vector<std::string> outcomes(const ApplyResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.Results) {
    out.push_back(std::string(StepOutcomeName(s.Outcome)) + (s.Err ? ": " + s.Err.Message() : ""));
  }
  return out;
}

TEST(ApplyTest, InstancesFollowTheirAppsAndNoMoreThanParallelCallsRunAtOnce) {
  NiceMock<testing::MockClient> mock;
  CallLog log;
  logCalls(mock, log);
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, most = 0;
  ON_CALL(mock, CreateAppInstance).WillByDefault([&](const Context&, const NewAppInstanceInput& in) {
    log.Add("CreateAppInstance " + in.AppInst.Key.Name);
    std::unique_lock lock(mu);
    most = std::max(most, ++inFlight);
    cv.notify_all();
    // Held until four run at once (or long enough to show they never do).
    cv.wait_for(lock, 2s, [&] { return most >= 4; });
    --inFlight;
    return Error();
  });
  Plan plan;
  for (std::string a : {"a", "b"}) {
    for (int i = 0; i < 6; ++i) plan.Steps.push_back(stepOf(PlanAction::kCreate, instance(a + std::to_string(i), a)));
  }
  plan.Steps.push_back(stepOf(PlanAction::kCreate, app("a")));
  plan.Steps.push_back(stepOf(PlanAction::kCreate, app("b")));
  plan.Steps.push_back(stepOf(PlanAction::kUnchanged, app("c")));
  auto done = Apply(Background(), mock, plan, {.Parallel = 4});
  EXPECT_FALSE(done.Interrupted);
  EXPECT_EQ(most, 4);
  ASSERT_EQ(done.Results.size(), plan.Steps.size());
  for (std::size_t i = 0; i < 14; ++i) EXPECT_EQ(done.Results[i].Outcome, StepOutcome::kCreated) << i;
  EXPECT_EQ(done.Results[14].Outcome, StepOutcome::kUnchanged);
  for (std::string a : {"a", "b"}) {
    for (int i = 0; i < 6; ++i) {
      EXPECT_LT(log.IndexOf("CreateApp " + a), log.IndexOf("CreateAppInstance " + a + std::to_string(i)));
    }
  }
  EXPECT_EQ(log.Calls().size(), 14U);
}

TEST(ApplyTest, AFailureSkipsItsDependantsAndNothingElse) {
  NiceMock<testing::MockClient> mock;
  CallLog log;
  logCalls(mock, log);
  ON_CALL(mock, CreateApp).WillByDefault([&log](const Context&, const NewAppInput& in) {
    log.Add("CreateApp " + in.App.Key.Name);
    return in.App.Key.Name == "a" ? NewError("CreateApp failed: refused") : Error();
  });
  ON_CALL(mock, CreateAppInstance).WillByDefault([&log](const Context&, const NewAppInstanceInput& in) {
    log.Add("CreateAppInstance " + in.AppInst.Key.Name);
    return in.AppInst.Key.Name == "b2" ? NewError("CreateAppInstance failed: no room") : Error();
  });
  ON_CALL(mock, DeleteApp).WillByDefault([](const Context&, const AppKey&, const std::string&) {
    return NewError("DeleteApp failed: in use");
  });
  Plan plan;
  plan.Steps = {stepOf(PlanAction::kCreate, app("a")),
                stepOf(PlanAction::kCreate, app("b")),
                stepOf(PlanAction::kCreate, instance("a1", "a")),
                stepOf(PlanAction::kCreate, instance("b1", "b")),
                stepOf(PlanAction::kCreate, instance("b2", "b")),
                stepOf(PlanAction::kReplace, app("r")),
                stepOf(PlanAction::kCreate, instance("r1", "r"))};
  std::vector<std::string> ended;
  std::size_t lastDone = 0, lastFailed = 0;
  auto done = Apply(Background(), mock, plan, {.Parallel = 3, .Progress = [&](const ApplyProgress& p) {
                                                 if (p.Result == nullptr) return;
                                                 ended.push_back(std::to_string(p.Step));
                                                 lastDone = p.Done;
                                                 lastFailed = p.Failed;
                                                 EXPECT_EQ(p.Total, 7U);
                                               }});
  EXPECT_THAT(
      outcomes(done),
      ElementsAre("failed: CreateApp failed: refused", "created", "skipped: depends on app kob2/a/1.0, which failed",
                  "created", "failed: CreateAppInstance failed: no room", "failed: DeleteApp failed: in use",
                  "skipped: depends on app kob2/r/1.0, which failed"));
  EXPECT_EQ(log.IndexOf("CreateAppInstance a1"), -1);
  EXPECT_EQ(log.IndexOf("CreateApp r"), -1);
  EXPECT_EQ(ended.size(), 7U);
  EXPECT_EQ(lastDone, 7U);
  EXPECT_EQ(lastFailed, 5U);
}

TEST(ApplyTest, AReplacedAppGoesAfterItsInstancesAndComesBackBeforeThem) {
  NiceMock<testing::MockClient> mock;
  CallLog log;
  logCalls(mock, log);
  Plan plan;
  plan.Steps = {stepOf(PlanAction::kDelete, instance("gone", "web")), stepOf(PlanAction::kReplace, app("web")),
                stepOf(PlanAction::kReplace, instance("web-1", "web")),
                stepOf(PlanAction::kCreate, instance("web-2", "web"))};
  auto done = Apply(Background(), mock, plan, {.Parallel = 8});
  EXPECT_THAT(outcomes(done), ElementsAre("deleted", "replaced", "replaced", "created"));
  const long deleteApp = log.IndexOf("DeleteApp web"), createApp = log.IndexOf("CreateApp web");
  EXPECT_LT(log.IndexOf("DeleteAppInstance gone"), deleteApp);
  EXPECT_LT(log.IndexOf("DeleteAppInstance web-1"), deleteApp);
  EXPECT_LT(deleteApp, createApp);
  EXPECT_LT(createApp, log.IndexOf("CreateAppInstance web-1"));
  EXPECT_LT(createApp, log.IndexOf("CreateAppInstance web-2"));

  // A record deleted but not created anew says so.
  ON_CALL(mock, CreateApp).WillByDefault([](const Context&, const NewAppInput&) { return NewError("refused"); });
  auto half = Apply(Background(), mock, Plan{{plan.Steps[1]}}, {});
  EXPECT_THAT(outcomes(half), ElementsAre("failed: deleted, but creating it anew failed: refused"));
}

TEST(ApplyTest, ACancelledContextStartsNothingMoreAndEndsTheRunningCalls) {
  NiceMock<testing::MockClient> mock;
  std::atomic<int> started{0};
  ON_CALL(mock, CreateApp).WillByDefault([&](const Context& ctx, const NewAppInput&) {
    ++started;
    return ctx.Sleep(30s);  // ends as soon as the context does
  });
  Plan plan;
  for (int i = 0; i < 6; ++i) plan.Steps.push_back(stepOf(PlanAction::kCreate, app(std::to_string(i))));
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    while (started < 2) std::this_thread::sleep_for(1ms);
    cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto done = Apply(ctx, mock, plan, {.Parallel = 2});
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(done.Interrupted);
  EXPECT_EQ(started, 2);
  auto got = outcomes(done);
  EXPECT_EQ(std::count(got.begin(), got.end(), "failed: context canceled"), 2);
  EXPECT_EQ(std::count(got.begin(), got.end(), "not started: context canceled"), 4);
}

TEST(ApplyTest, CreatedInstancesAreWaitedForWithinOneTimeout) {
  NiceMock<testing::MockClient> mock;
  CallLog log;
  logCalls(mock, log);
  ON_CALL(mock, CreateAppInstance).WillByDefault([](const Context&, const NewAppInstanceInput& in) {
    return in.AppInst.Key.Name == "bad" ? NewError("refused") : Error();
  });
  std::vector<std::chrono::nanoseconds> timeouts;
  std::mutex mu;
  EXPECT_CALL(mock, WaitForAppInstance(_, _, AppKey{"kob2", "web", "1.0"}, "EU", _))
      .Times(2)
      .WillRepeatedly([&](const Context&, const AppInstanceKey& k, const AppKey&, const std::string&,
                          const WaitOptions& o) -> Result<AppInstance> {
        {
          std::lock_guard lock(mu);
          timeouts.push_back(o.Timeout);
        }
        if (k.Name == "slow") {
          return Unexpected(Error(std::make_shared<WaitError>(WaitError::Reason::kTimeout, "Creating", 3, o.Timeout)));
        }
        return AppInstance{};
      });
  Plan plan;
  plan.Steps = {stepOf(PlanAction::kCreate, instance("ok", "web")),
                stepOf(PlanAction::kCreate, instance("slow", "web")),
                stepOf(PlanAction::kCreate, instance("bad", "web")), stepOf(PlanAction::kCreate, app("web2"))};
  WaitOptions w;
  w.Timeout = 90s;
  auto done = Apply(Background(), mock, plan, {.Parallel = 2, .Wait = w});
  EXPECT_TRUE(done.Results[0].Ready);
  EXPECT_FALSE(done.Results[0].WaitErr);
  EXPECT_FALSE(done.Results[1].Ready);
  EXPECT_NE(As<WaitError>(done.Results[1].WaitErr), nullptr);
  EXPECT_EQ(done.Results[1].Outcome, StepOutcome::kCreated);
  EXPECT_EQ(done.Results[2].Outcome, StepOutcome::kFailed);
  EXPECT_FALSE(done.Results[2].WaitErr);
  for (auto t : timeouts) {
    EXPECT_LE(t, 90s);
    EXPECT_GT(t, 80s);
  }
}

// ---- on the emulator

class ApplyEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::EmulatorOptions o;
    o.Tokens = {"t0k3n"};
    emu_ = std::make_unique<emulator::Emulator>(o);
    ASSERT_FALSE(emu_->Start());
    client_ = NewClient(emu_->BaseURL(), WithAuthProvider(NewStaticTokenProvider("t0k3n")),
                        WithConnectionReuse({.MaxIdleConns = 8}));
  }

  Result<Plan> plan(const std::string& yaml, PlanOptions o = {}) {
    auto m = ParseManifest(yaml, "m.yaml");
    if (!m) return Unexpected(m.error());
    manifest_ = *m;
    o.Region = "EU";
    return MakePlan(Background(), *client_, manifest_, o);
  }
  std::vector<std::string> applied(const Plan& p, ApplyOptions o = {}) {
    emu_->ResetCounters();
    return outcomes(Apply(Background(), *client_, p, o));
  }
  std::int64_t changes() const {
    std::int64_t n = 0;
    for (const auto& [path, count] : emu_->RequestCounts()) {
      if (path.find("/Show") == std::string::npos) n += count;
    }
    return n;
  }

  std::unique_ptr<emulator::Emulator> emu_;
  std::shared_ptr<Client> client_;
  Manifest manifest_;
};

const std::string kWeb =
    "kind: App\nkey: {organization: kob2, name: web, version: '1.0'}\nimage_path: nginx:1\n"
    "deployment: kubernetes\ndefaultFlavor: {name: EU.small}\n";
const std::string kAPI = "kind: App\nkey: {organization: kob2, name: api, version: '2'}\nimage_path: api:2\n";
const std::string kWebInstances =
    "- kind: AppInstance\n  key: {organization: kob2, name: web-1, cloudlet_key: {organization: MarveskOP, name: "
    "Munich}}\n"
    "  app_key: {organization: kob2, name: web, version: '1.0'}\n"
    "- kind: AppInstance\n  key: {organization: kob2, name: web-2, cloudlet_key: {organization: MarveskOP, name: "
    "Lisbon}}\n"
    "  app_key: {organization: kob2, name: web, version: '1.0'}\n";
const std::string kAPIInstance =
    "- kind: AppInstance\n  key: {organization: kob2, name: api-1, cloudlet_key: {organization: MarveskOP, name: "
    "Munich}}\n"
    "  app_key: {organization: kob2, name: api, version: '2'}\n";
const std::string kManifest = kWeb + "---\n" + kAPI + "---\n" + kWebInstances + kAPIInstance;

TEST_F(ApplyEmulatorTest, AManifestAppliedTwiceChangesNothingTheSecondTime) {
  auto first = plan(kManifest);
  ASSERT_THAT(first, IsOk());
  WaitOptions w;
  w.Interval = 10ms;
  w.Timeout = 10s;
  EXPECT_THAT(applied(*first, {.Wait = w}), ElementsAre("created", "created", "created", "created", "created"));
  EXPECT_EQ(emu_->AppKeys("EU").size(), 2U);
  EXPECT_EQ(emu_->InstanceKeys("EU").size(), 3U);

  emu_->ResetCounters();
  auto second = plan(kManifest);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(emu_->RequestCount("/api/v1/auth/ctrl/ShowApp"), 1);
  EXPECT_EQ(emu_->RequestCount("/api/v1/auth/ctrl/ShowAppInst"), 1);
  EXPECT_FALSE(second->HasChanges());
  EXPECT_THAT(applied(*second), ElementsAre("unchanged", "unchanged", "unchanged", "unchanged", "unchanged"));
  EXPECT_EQ(changes(), 0);
}

TEST_F(ApplyEmulatorTest, ADifferingAppIsLeftAloneOrReplacedWithItsInstances) {
  ASSERT_THAT(plan(kManifest).map([&](const Plan& p) { return applied(p); }), IsOk());
  std::string changed = kManifest;
  changed.replace(changed.find("nginx:1"), 7, "nginx:2");
  auto differs = plan(changed);
  ASSERT_THAT(differs, IsOk());
  EXPECT_EQ(differs->Steps[0].Action, PlanAction::kDiffers);
  EXPECT_THAT(differs->Steps[0].Differences, ElementsAre(FieldDifference{"image_path", "\"nginx:1\"", "\"nginx:2\""}));
  EXPECT_THAT(applied(*differs), ElementsAre("not changed", "unchanged", "unchanged", "unchanged", "unchanged"));
  EXPECT_EQ(changes(), 0);

  auto replace = plan(changed, {.Replace = true});
  ASSERT_THAT(replace, IsOk());
  EXPECT_THAT(applied(*replace), ElementsAre("replaced", "unchanged", "replaced", "replaced", "unchanged"));
  auto shown = client_->ShowApp(Background(), AppKey{"kob2", "web", "1.0"}, "EU");
  ASSERT_THAT(shown, IsOk());
  EXPECT_EQ(shown->ImagePath, "nginx:2");
  EXPECT_EQ(emu_->InstanceKeys("EU").size(), 3U);
  auto again = plan(changed);
  ASSERT_THAT(again, IsOk());
  EXPECT_FALSE(again->HasChanges());
}

TEST_F(ApplyEmulatorTest, PruneAndDeleteRemoveWhatTheyShould) {
  ASSERT_THAT(plan(kManifest).map([&](const Plan& p) { return applied(p); }), IsOk());
  auto prune = plan(kWeb + "---\n" + kWebInstances, {.Prune = true});
  ASSERT_THAT(prune, IsOk());
  EXPECT_THAT(applied(*prune), ElementsAre("deleted", "deleted", "unchanged", "unchanged", "unchanged"));
  EXPECT_THAT(emu_->AppKeys("EU"), ElementsAre(emulator::AppKey{"kob2", "web", "1.0"}));

  auto m = ParseManifest(kManifest, "m.yaml");
  ASSERT_THAT(m, IsOk());
  auto del = MakeDeletePlan(Background(), *client_, *m, {.Region = "EU"});
  ASSERT_THAT(del, IsOk());
  EXPECT_THAT(applied(*del), ElementsAre("already gone", "deleted", "deleted", "already gone", "deleted"));
  EXPECT_TRUE(emu_->AppKeys("EU").empty());
  EXPECT_TRUE(emu_->InstanceKeys("EU").empty());
}

}  // namespace
}  // namespace tolvane
