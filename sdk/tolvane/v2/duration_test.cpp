#include "tolvane/v2/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tolvane {
namespace {

using std::chrono::nanoseconds;

TEST(DurationTest, Notation) {
  struct Case {
    std::int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5µs"},
      {250'000'000, "250ms"},
      {1'100'000, "1.1ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {1'050'000'001, "1.050000001s"},
      {300'000'000'000, "5m0s"},
      {61'500'000'000, "1m1.5s"},
      {3'723'000'000'000, "1h2m3s"},
      {3'600'000'000'000, "1h0m0s"},
      {-1'500'000'000, "-1.5s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

}  // namespace
}  // namespace tolvane
