// The duration notation as written, and the texts ParseDuration reads or refuses.

#include "tolvane/v2/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tolvane {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

TEST(DurationTest, Notation) {
  // The rows cover each unit, dropped trailing zeros, kept inner zeros, and zero minutes or
  // seconds after a larger unit. The two int64 limits differ in their last digit, which shows that
  // the minimum is negated without overflow.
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

TEST(DurationTest, ParseReadsUnitsAndRefusesNonsense) {
  EXPECT_EQ(*ParseDuration("0"), 0ns);
  EXPECT_EQ(*ParseDuration("250ms"), 250ms);
  EXPECT_EQ(*ParseDuration("1.5s"), 1500ms);
  EXPECT_EQ(*ParseDuration("2m30s"), 150s);
  EXPECT_EQ(*ParseDuration("1h"), 3600s);
  EXPECT_EQ(*ParseDuration("10us"), 10us);
  EXPECT_EQ(*ParseDuration("7ns"), 7ns);
  // Among these, "5" lacks a unit, "s", "-1s" and "ms5" do not start with a number, "1d" has an
  // unknown unit, and the last one exceeds the range.
  for (const char* bad : {"", "5", "s", "1.2.3s", "-1s", "3 s", "1d", "ms5", "99999999999h"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
  // The values are written as "5m0s", "1.5µs" and "1h30m3.25s", so the round trip covers the
  // two-byte µ and a sum of three units.
  for (nanoseconds d : {nanoseconds(5min), nanoseconds(1500ns), nanoseconds(5403s + 250ms)}) {
    EXPECT_EQ(ParseDuration(FormatDuration(d)), d) << FormatDuration(d);
  }
}

}  // namespace
}  // namespace tolvane
