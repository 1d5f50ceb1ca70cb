// Header handling of the outgoing request.

#include "tolvane/v2/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvane {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(RequestTest, HeaderNamesCompareCaseInsensitively) {
  Request req("POST", "http://h/x");
  req.Header = {{"Accept", "a"}, {"x-one", "1"}, {"ACCEPT", "b"}, {"X-Two", "2"}};
  EXPECT_EQ(req.GetHeader("accept"), "a");
  EXPECT_EQ(req.GetHeader("missing"), std::nullopt);

  // Replaces every earlier value, keeping the first one's place.
  req.SetHeader("accept", "json");
  EXPECT_THAT(req.Header, ElementsAre(Pair("Accept", "json"), Pair("x-one", "1"), Pair("X-Two", "2")));
  req.SetHeader("Authorization", "Bearer t");
  EXPECT_THAT(req.Header.back(), Pair("Authorization", "Bearer t"));

  req.DelHeader("X-ONE");
  req.DelHeader("absent");
  EXPECT_THAT(req.Header, ElementsAre(Pair("Accept", "json"), Pair("X-Two", "2"), Pair("Authorization", "Bearer t")));
}

}  // namespace
}  // namespace tolvane
