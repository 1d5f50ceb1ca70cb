// Unit tests built against the installed testing component: code written
// against ClientInterface runs on the mock, no controller needed, and a wait
// on the fake clock takes no real time. Each region between two "// [name]"
// lines is a block of the README's testing section (scripts/docs checks that).

// [mock]
#include <tolvane/v2/testing/mock_client.hpp>
#include <tolvane/v2/tolvane.hpp>
#include <gmock/gmock.h>

long countApps(const tolvane::ClientInterface& c, const std::string& org) {
  auto apps = c.ShowApps(tolvane::Background(), tolvane::AppKey{.Organization = org}, "EU");
  return apps ? static_cast<long>(apps->size()) : -1;
}

TEST(CountApps, CountsWhatTheControllerLists) {
  tolvane::testing::MockClient mock;
  EXPECT_CALL(mock, ShowApps(testing::_, tolvane::AppKey{.Organization = "kob2"}, "EU"))
      .WillOnce(testing::Return(std::vector<tolvane::App>(3)))
      .WillOnce(testing::Return(tolvane::Unexpected(tolvane::NewError("unreachable"))));
  EXPECT_EQ(countApps(mock, "kob2"), 3);
  EXPECT_EQ(countApps(mock, "kob2"), -1);
}
// [mock]

// [fake clock]
#include <tolvane/v2/testing/fake_clock.hpp>

TEST(WaitForAppInstance, PollsTheMockOnFakeTime) {
  auto clock = std::make_shared<tolvane::testing::FakeClock>();
  const tolvane::Context ctx = tolvane::Background(clock);  // every wait derived from ctx runs on the fake clock
  tolvane::testing::MockClient mock;
  tolvane::AppInstance creating, ready;
  creating.State = "Creating";
  ready.State = "Ready";
  EXPECT_CALL(mock, ShowAppInstance(testing::_, testing::_, testing::_, "EU"))
      .WillOnce(testing::Return(creating))
      .WillOnce(testing::Return(ready));

  auto inst = tolvane::WaitForAppInstance(ctx, mock, tolvane::AppInstanceKey{.Name = "web-1"}, tolvane::AppKey{}, "EU");
  ASSERT_TRUE(inst) << inst.error().Message();
  EXPECT_EQ(inst->State, "Ready");
  EXPECT_EQ(clock->TotalSlept(), std::chrono::seconds(20));  // two polls 10 s apart, in no real time
}
// [fake clock]
