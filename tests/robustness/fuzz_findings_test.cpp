// Inputs the fuzz targets (fuzz/) found, kept as regular tests. Each group
// names the target that found it.

#include "internal/json/json.hpp"
#include "testing/unmarshal_each.hpp"
#include "tolvane/v2/value.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {
namespace {

namespace json = internal::json;

// for_each_value: simdjson 3.0.1's On-Demand reader copies a top-level number
// or literal into a small buffer and drops the bytes that do not fit, so a
// top-level "false" followed by one more byte read as false, and a 20-digit
// integer followed by one more byte read as that integer; the same copy
// refuses a valid value that has more blanks after it than the buffer holds.
TEST(FuzzFindings, TopLevelScalarWithOneByteMoreIsRefused) {
  const std::vector<std::string> inputs = {
      "false1", "falsex", "falsen", std::string("false\0", 6), "false\x01", "-1234567890123456789x",
  };
  for (const std::string& text : inputs) {
    SCOPED_TRACE(::testing::PrintToString(text));
    Value v;
    EXPECT_TRUE(json::Unmarshal(std::string_view(text), v)) << "read as " << FormatValue(v);
    bool b = true;
    EXPECT_TRUE(json::Unmarshal(std::string_view(text), b));
    std::int64_t i = 0;
    EXPECT_TRUE(json::Unmarshal(std::string_view(text), i));
    // The scanner's check refuses it; the reader must agree.
    EXPECT_TRUE(json::ForEachValue(std::string_view(text), [](std::string_view) { return Error(); }));
  }
  std::uint64_t u = 0;
  EXPECT_TRUE(json::Unmarshal(std::string_view("12345678901234567890x"), u)) << "read as " << u;
  // Still read: the same values without the extra byte, and with a blank after them.
  bool b = true;
  EXPECT_FALSE(json::Unmarshal(std::string_view("false \n"), b));
  EXPECT_FALSE(b);
  std::int64_t i = 0;
  EXPECT_FALSE(json::Unmarshal(std::string_view("-1234567890123456789"), i));
  EXPECT_EQ(i, -1234567890123456789);
}

TEST(FuzzFindings, TopLevelScalarFollowedByManyBlanksIsRead) {
  bool b = false;
  EXPECT_FALSE(json::Unmarshal(std::string_view("true     \n"), b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(json::Unmarshal(std::string_view(" false  \r\n"), b));
  EXPECT_FALSE(b);
  std::int64_t i = 0;
  EXPECT_FALSE(json::Unmarshal(std::string_view("42" + std::string(25, ' ')), i));
  EXPECT_EQ(i, 42);
  Value v;
  EXPECT_FALSE(json::Unmarshal(std::string_view("1.5" + std::string(1100, '\n')), v));
  EXPECT_EQ(v, Value(1.5));
}

// for_each_value: UnmarshalEach handed out a value that ForEachValue refuses.
TEST(FuzzFindings, UnmarshalEachStopsWhereForEachValueStops) {
  for (std::string_view text : {std::string_view("true falsen ull"), std::string_view("false\0", 6)}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    std::vector<std::string> scanned;
    const Error scanErr = json::ForEachValue(text, [&](std::string_view v) {
      scanned.emplace_back(v);
      return Error();
    });
    std::vector<Value> decoded;
    const Error eachErr = tolvane::testing::UnmarshalEach<Value>(text, [&](Value&& v) {
      decoded.push_back(std::move(v));
      return Error();
    });
    EXPECT_TRUE(scanErr);
    EXPECT_TRUE(eachErr);
    EXPECT_EQ(decoded.size(), scanned.size());
  }
}

}  // namespace
}  // namespace tolvane
