// Planning on the mock: the list calls made (one of each per organization
// and region), how records are sorted and which fields are compared, what
// Replace and Prune add, the problems only the controller's state shows, and
// the delete plan.

#include "tolvane/v2/plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/matchers.hpp"
#include "tolvane/v2/testing/mock_client.hpp"

namespace tolvane {
namespace {

using namespace tolvane::testing::matchers;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// Organization, version and deployment are fixed, so two apps of the same name from here differ in
// their image at most.
App app(const std::string& name, const std::string& image) {
  App a;
  a.Key = {"kob2", name, "1.0"};
  a.ImagePath = image;
  a.Deployment = "kubernetes";
  return a;
}

AppInstance instance(const std::string& name, const std::string& appName, const std::string& cloudlet = "Munich") {
  AppInstance i;
  i.Key = {"kob2", name, {"MarveskOP", cloudlet}};
  i.AppKey = {"kob2", appName, "1.0"};
  return i;
}

// What the controller holds, as its lists return it (with the fields it sets).
struct Controller {
  std::vector<App> Apps;
  std::vector<AppInstance> Instances;

  // The answers read this object through the captured pointer, so it must live as long as the mock
  // is called. They are defaults, which leaves each test free to count calls or to put its own
  // answer over them.
  void Serve(::testing::NiceMock<testing::MockClient>& mock, const std::string& region = "EU") const {
    ON_CALL(mock, ShowApps(_, _, region)).WillByDefault([this](const Context&, const AppKey& k, const std::string&) {
      std::vector<App> out;
      // A copy, so the fields set below reach the planner without changing what the test put in
      // Apps.
      for (App a : Apps) {
        if (a.Key.Organization != k.Organization) continue;
        a.GlobalID = "app-00000001";
        a.CreatedAt = "2024-01-01T00:00:00Z";
        out.push_back(a);
      }
      return Result<std::vector<App>>(out);
    });
    // Matches an empty AppKey alone, so the fake answers a listing that is not narrowed to one
    // app, as the planner asks for it.
    ON_CALL(mock, ShowAppInstances(_, _, AppKey{}, region))
        .WillByDefault([this](const Context&, const AppInstanceKey& k, const AppKey&, const std::string&) {
          std::vector<AppInstance> out;
          for (AppInstance i : Instances) {
            if (i.Key.Organization != k.Organization) continue;
            i.State = "Ready";
            i.CloudletLoc = {48.1, 11.5};
            i.UniqueID = "appinst-00000002";
            out.push_back(i);
          }
          return Result<std::vector<AppInstance>>(out);
        });
  }
};

// Puts each step on one line: action, name, differences, then the reason in brackets. The quotes
// around values in the expectations are part of the difference's own strings.
std::vector<std::string> summary(const Plan& p) {
  std::vector<std::string> out;
  for (const auto& s : p.Steps) {
    std::string line = std::string(PlanActionName(s.Action)) + " " +
                       (s.Kind == ManifestKind::kApp ? s.App.Key.Name : s.AppInstance.Key.Name);
    for (const auto& d : s.Differences) line += " " + d.Field + ":" + d.Controller + "->" + d.Manifest;
    if (!s.Reason.empty()) line += " (" + s.Reason + ")";
    out.push_back(line);
  }
  return out;
}

TEST(PlanTest, SortsRecordsWithOneListOfEachKindPerOrganizationAndRegion) {
  NiceMock<testing::MockClient> mock;
  Controller ctl{{app("web", "nginx:1"), app("api", "api:1")}, {instance("web-1", "web")}};
  ctl.Serve(mock);
  // An expectation without an action still answers through the default set by Serve, so the call
  // is both counted and served.
  EXPECT_CALL(mock, ShowApps(_, AppKey{.Organization = "kob2"}, "EU")).Times(1);
  EXPECT_CALL(mock, ShowAppInstances(_, AppInstanceKey{.Organization = "kob2"}, AppKey{}, "EU")).Times(1);
  EXPECT_CALL(mock, CreateApp).Times(0);

  // Covers the three outcomes for apps: web matches, the image of api differs and db is not on the
  // controller. For web-1 the file says Creating and latitude 1 where the controller says Ready
  // and 48.1, and it must still come out unchanged.
  auto m = ParseManifest(
      "kind: App\nkey: {organization: kob2, name: web, version: '1.0'}\nimage_path: nginx:1\n---\n"
      "kind: App\nkey: {organization: kob2, name: api, version: '1.0'}\nimage_path: api:2\n---\n"
      "kind: App\nkey: {organization: kob2, name: db, version: '1.0'}\n---\n"
      // The state and the location are the controller's; the flavor the file does not set is not compared.
      "kind: AppInstance\nkey: {organization: kob2, name: web-1, cloudlet_key: {organization: MarveskOP, name: "
      "Munich}}\n"
      "app_key: {organization: kob2, name: web, version: '1.0'}\nstate: Creating\ncloudlet_loc: {latitude: 1}\n---\n"
      "kind: AppInstance\nkey: {organization: kob2, name: web-2, cloudlet_key: {organization: MarveskOP, name: "
      "Lisbon}}\n"
      "app_key: {organization: kob2, name: db, version: '1.0'}\n",
      "m.yaml");
  ASSERT_THAT(m, IsOk());
  auto plan = MakePlan(Background(), mock, *m, {.Region = "EU"});
  ASSERT_THAT(plan, IsOk());
  // Apps come first and then instances, each in the manifest's order.
  EXPECT_THAT(summary(*plan), ElementsAre("unchanged web", R"(differs api image_path:"api:1"->"api:2")", "create db",
                                          "unchanged web-1", "create web-2"));
  // All five records share organization kob2 and region EU: one pair, listed once for apps and
  // once for instances.
  EXPECT_EQ(plan->ListCalls, 2);
  // The two creations make this true; the differing api is left alone and shows in HasDifferences
  // instead.
  EXPECT_TRUE(plan->HasChanges());
  EXPECT_TRUE(plan->HasDifferences());
  // Record counts from 0, so the second record, api, has index 1.
  EXPECT_EQ(plan->Steps[1].Record, 1U);
}

TEST(PlanTest, RecordsBuiltInCodeCompareTheFieldsTheWriterWritesWithValues) {
  NiceMock<testing::MockClient> mock;
  App live = app("web", "nginx:1");
  live.AccessPorts = "tcp:80";  // the code leaves it empty, so it is not compared
  Controller ctl{{live}, {}};
  ctl.Serve(mock);
  Manifest m;
  m.Add(app("web", "nginx:1"));
  App changed = app("web", "nginx:1");
  // The version is part of the key, so this is another app and not a change to the live one.
  changed.Key.Version = "2.0";
  changed.ServerlessConfig.RAM = 512;
  m.Add(changed);
  auto plan = MakePlan(Background(), mock, m, {.Region = "EU"});
  ASSERT_THAT(plan, IsOk());
  // The first web is unchanged although the live app has ports; the second is version 2.0 and is
  // created.
  EXPECT_THAT(summary(*plan), ElementsAre("unchanged web", "create web"));
}

TEST(PlanTest, ReplaceAndPruneShowWhatGoes) {
  NiceMock<testing::MockClient> mock;
  // The old app and its instance are outside the manifest, as is web-2, which uses the app whose
  // image changes.
  Controller ctl{{app("web", "nginx:1"), app("old", "old:1")},
                 {instance("web-1", "web"), instance("web-2", "web"), instance("old-1", "old")}};
  ctl.Serve(mock);
  Manifest m;
  m.Add(app("web", "nginx:2"));
  m.Add(instance("web-1", "web"));
  m.Add(instance("web-3", "web"));
  // Without Prune, old and old-1 stay out of the plan. web-2 goes because its app is replaced, and
  // web-1, with no difference of its own, is replaced for the same reason.
  auto replace = MakePlan(Background(), mock, m, {.Region = "EU", .Replace = true});
  ASSERT_THAT(replace, IsOk());
  EXPECT_THAT(summary(*replace),
              ElementsAre("delete web-2 (its app is replaced)", R"(replace web image_path:"nginx:1"->"nginx:2")",
                          "replace web-1 (its app is replaced)", "create web-3"));
  // Without Replace the app web merely differs, so web-1 stays unchanged and web-2 is now deleted
  // for not being in the manifest. old-1 goes before old, the app it uses.
  auto prune = MakePlan(Background(), mock, m, {.Region = "EU", .Prune = true});
  ASSERT_THAT(prune, IsOk());
  EXPECT_THAT(summary(*prune),
              ElementsAre("delete web-2 (not in the manifest)", "delete old-1 (not in the manifest)",
                          "delete old (not in the manifest)", R"(differs web image_path:"nginx:1"->"nginx:2")",
                          "unchanged web-1", "create web-3"));
}

TEST(PlanTest, ProblemsOfTheManifestAndOfTheStateSendNothingMore) {
  NiceMock<testing::MockClient> mock;
  Controller ctl{{app("web", "nginx:1")}, {}};
  ctl.Serve(mock);
  EXPECT_CALL(mock, CreateApp).Times(0);
  EXPECT_CALL(mock, CreateAppInstance).Times(0);

  // No list call for a manifest bad in itself.
  {
    Manifest m;
    // The same key twice: in one region this is a duplicate, though the images differ.
    m.Add(app("web", "x"));
    m.Add(app("web", "y"));
    m.Add(instance("i", "web"), "");
    // Both plans in this block must fail in Check, before the first listing.
    EXPECT_CALL(mock, ShowApps).Times(0);
    EXPECT_THAT(MakePlan(Background(), mock, m, {}), MessageHasSubstr("the record has no region and none was given"));
    // With a region given the missing one is no longer a problem, which leaves the duplicate alone
    // to make up the whole message.
    EXPECT_THAT(MakePlan(Background(), mock, m, {.Region = "EU"}),
                HasMessage(R"(record 2: the App "kob2/web/1.0" in region "EU" is given twice; first at record 1)"));
    ::testing::Mock::VerifyAndClearExpectations(&mock);
    ctl.Serve(mock);
  }
  Manifest m;
  // No app named gone exists in either place, while j uses web, which the controller has, so
  // exactly one problem is expected.
  m.Add(instance("i", "gone"));
  m.Add(instance("j", "web"));
  auto plan = MakePlan(Background(), mock, m, {.Region = "EU"});
  // The error is read only when there is no plan to hold.
  const auto* e = plan ? nullptr : As<ManifestError>(plan.error());
  ASSERT_NE(e, nullptr);
  EXPECT_THAT(plan,
              HasMessage("record 1: the AppInstance \"kob2/i@MarveskOP/Munich\" uses the app "
                         "\"kob2/gone/1.0\", which is neither in the manifest nor on the controller in region \"EU\""));
  // Leaves j alone, whose app web is on the controller but not in the manifest. Pruning would
  // delete it, and the message names no record because the problem lies with the controller's app.
  m.Records.erase(m.Records.begin());
  EXPECT_THAT(MakePlan(Background(), mock, m, {.Region = "EU", .Prune = true}),
              HasMessage("--prune would delete the app \"kob2/web/1.0\" in region \"EU\", which instances of the "
                         "manifest use: add it to the manifest"));
  // Takes the place of the fake's answer for apps, while the listing of instances still succeeds.
  EXPECT_CALL(mock, ShowApps).WillRepeatedly(Return(Unexpected(NewError("ShowApp failed: connection refused"))));
  auto failed = MakePlan(Background(), mock, m, {.Region = "EU"});
  EXPECT_THAT(failed, HasMessage("listing the apps of kob2 in region EU: ShowApp failed: connection refused"));
  // A failed call is not a ManifestError, so a caller can tell it from a manifest that needs
  // changing.
  EXPECT_EQ(As<ManifestError>(failed.error()), nullptr);
}

TEST(PlanTest, ADeletePlanDeletesInstancesFirstAndNamesWhatIsGone) {
  NiceMock<testing::MockClient> mock;
  Controller ctl{{app("web", "nginx:1")}, {instance("web-1", "web")}};
  ctl.Serve(mock);
  Manifest m;
  m.Add(app("web", "nginx:1"));
  m.Add(app("api", "api:1"));
  m.Add(instance("web-1", "web"));
  m.Add(instance("web-2", "web"));
  auto plan = MakeDeletePlan(Background(), mock, m, {.Region = "EU"});
  ASSERT_THAT(plan, IsOk());
  EXPECT_TRUE(plan->Delete);
  // Within each kind the manifest's order is reversed: web-2 before web-1 and api before web. The
  // two that the controller lacks stay in the plan as absent.
  EXPECT_THAT(summary(*plan), ElementsAre("absent web-2", "delete web-1", "absent api", "delete web"));
}

}  // namespace
}  // namespace tolvane
