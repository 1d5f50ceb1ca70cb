// RFC 3339 time stamps: what is read and written back, what is refused, and
// the zero Time, equality and conversions.

#include "tolvane/v2/time.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(Time, ParsesAndWritesRFC3339) {
  struct Case {
    std::string in;
    std::int64_t unix;
    std::int32_t nanos;
    std::int32_t offset;
    std::string out;  // as written back
  };
  const Case cases[] = {
      {"2024-01-02T03:04:05Z", 1704164645, 0, 0, "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.5Z", 1704164645, 500000000, 0, "2024-01-02T03:04:05.5Z"},
      {"2024-01-02T03:04:05.123456789Z", 1704164645, 123456789, 0, "2024-01-02T03:04:05.123456789Z"},
      // Digits below a nanosecond are dropped.
      {"2024-01-02T03:04:05.1234567891Z", 1704164645, 123456789, 0, "2024-01-02T03:04:05.123456789Z"},
      {"2024-01-02T03:04:05.000Z", 1704164645, 0, 0, "2024-01-02T03:04:05Z"},
      {"2024-01-02T04:34:05+01:30", 1704164645, 0, 5400, "2024-01-02T04:34:05+01:30"},
      {"2024-01-01T22:04:05-05:00", 1704164645, 0, -18000, "2024-01-01T22:04:05-05:00"},
      {"2024-01-02T03:04:05+00:00", 1704164645, 0, 0, "2024-01-02T03:04:05Z"},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0, "2024-02-29T00:00:00Z"},
      {"1969-12-31T23:59:59.9Z", -1, 900000000, 0, "1969-12-31T23:59:59.9Z"},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0, "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->Unix(), c.unix) << c.in;
    EXPECT_EQ(t->Nanosecond(), c.nanos) << c.in;
    EXPECT_EQ(t->Offset(), c.offset) << c.in;
    EXPECT_EQ(t->Format(), c.out) << c.in;
  }
}

TEST(Time, RejectsAnythingElse) {
  const char* bad[] = {
      "",
      "2024-01-02",
      "2024-01-02T03:04:05",        // no zone
      "2024-01-02 03:04:05Z",       // blank instead of T
      "2024-01-02t03:04:05z",       // lower case
      "2024-01-02T03:04:05.Z",      // empty fraction
      "2024-01-02T03:04:05+0100",   // offset without colon
      "2024-01-02T03:04:05+01",     // short offset
      "2024-01-02T03:04:05Zjunk",   // trailing text
      "2024-13-02T03:04:05Z",       // month
      "2023-02-29T03:04:05Z",       // not a leap year
      "2024-01-32T03:04:05Z",       // day
      "2024-01-02T24:00:00Z",       // hour
      "2024-01-02T03:60:05Z",       // minute
      "2024-01-02T03:04:60Z",       // leap second
      "2024-01-02T03:04:05+24:00",  // offset hour
      "24-01-02T03:04:05Z",
      "+2024-01-02T03:04:05Z",
  };
  for (const char* in : bad) {
    auto t = ParseTime(in);
    ASSERT_FALSE(t) << in;
    EXPECT_NE(t.error().Message().find("invalid RFC 3339 time"), std::string::npos);
  }
}

TEST(Time, ZeroEqualityAndConversions) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero, *ParseTime("0001-01-01T00:00:00Z"));
  EXPECT_TRUE(Time::FromUnix(-62135596800, 0, 3600).IsZero());  // the zero instant in another zone
  EXPECT_FALSE(Time::FromUnix(0).IsZero());

  const Time utc = *ParseTime("2024-01-02T03:04:05Z");
  const Time plusOne = *ParseTime("2024-01-02T04:04:05+01:00");
  EXPECT_TRUE(utc.Equal(plusOne));  // the same instant...
  EXPECT_NE(utc, plusOne);          // ...shown in another zone

  // Nanoseconds beyond a second carry into the seconds, also backwards.
  const Time t = Time::FromUnix(10, -1);
  EXPECT_EQ(t.Unix(), 9);
  EXPECT_EQ(t.Nanosecond(), 999999999);
  EXPECT_EQ(Time::FromSysTime(t.SysTime()), t);
  EXPECT_EQ(Time::FromUnix(0, 1).Format(), "1970-01-01T00:00:00.000000001Z");
  EXPECT_EQ(fmt::format("{}", utc), "2024-01-02T03:04:05Z");
}

}  // namespace
}  // namespace tolvane
