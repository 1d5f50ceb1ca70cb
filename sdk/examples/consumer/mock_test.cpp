// A unit test built against the installed testing component: code written
// against ClientInterface runs on the mock, no controller needed.
#include <tolvane/v2/testing/mock_client.hpp>
#include <tolvane/v2/tolvane.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using ::testing::_;
using ::testing::Return;

// The code under test: how many applications an organization has, or -1.
long countApps(const tolvane::ClientInterface& c, const std::string& org) {
  auto apps = c.ShowApps(tolvane::Background(), tolvane::AppKey{.Organization = org}, "EU");
  return apps ? static_cast<long>(apps->size()) : -1;
}

TEST(ConsumerMockTest, CountsWhatTheControllerLists) {
  tolvane::testing::MockClient mock;
  EXPECT_CALL(mock, ShowApps(_, tolvane::AppKey{.Organization = "kob2"}, "EU"))
      .WillOnce(Return(std::vector<tolvane::App>(3)))
      .WillOnce(Return(tolvane::Unexpected(tolvane::NewError("unreachable"))));
  EXPECT_EQ(countApps(mock, "kob2"), 3);
  EXPECT_EQ(countApps(mock, "kob2"), -1);
}

}  // namespace
