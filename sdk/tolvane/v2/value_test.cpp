// Generic values: their %v notation, their kinds, accessors and equality.

#include "tolvane/v2/value.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tolvane {
namespace {

TEST(FormatValue, DefaultNotation) {
  // Value's implicit constructors let the rows use bare literals. The int 0 matches the number
  // template exactly, so it becomes a number and not false or a null pointer.
  struct Case {
    Value v;
    std::string want;
  };
  // The rows sit on both sides of each switch in notation: 123456 against 1000000, and 0.0001
  // against 0.00001. Negative zero keeps its sign, and the object listed as b, a, c is printed in
  // key order.
  const Case cases[] = {
      {4, "4"},
      {2.5, "2.5"},
      {-3, "-3"},
      {123456, "123456"},
      {123456.5, "123456.5"},
      {1234567, "1.234567e+06"},
      {1000000, "1e+06"},
      {1048576, "1.048576e+06"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {-0.000015, "-1.5e-05"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0, "0"},
      {-0.0, "-0"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {"4Gi", "4Gi"},
      {"", ""},
      {true, "true"},
      {false, "false"},
      {nullptr, "<nil>"},
      {Value::Array{}, "[]"},
      {Value::Array{1, "b", nullptr}, "[1 b <nil>]"},
      {Value::Object{}, "map[]"},
      {Value::Object{{"b", Value::Array{"x", true}}, {"a", 1}, {"c", Value::Object{{"k", nullptr}}}},
       "map[a:1 b:[x true] c:map[k:<nil>]]"},
  };
  for (const auto& c : cases) {
    // Both routes are checked, since the fmt formatter passes on the text of FormatValue.
    EXPECT_EQ(FormatValue(c.v), c.want);
    EXPECT_EQ(fmt::format("{}", c.v), c.want);
  }
}

TEST(Value, KindsAccessorsAndEquality) {
  const Value obj = Value::Object{{"cpu", 2}, {"name", "edge"}, {"list", Value::Array{1, 2}}};
  ASSERT_TRUE(obj.IsObject());
  EXPECT_EQ(obj.GetKind(), Value::Kind::Object);
  // Stops the test if the member is missing, because the following lines dereference the result of
  // Find.
  ASSERT_NE(obj.Find("cpu"), nullptr);
  EXPECT_TRUE(obj.Find("cpu")->IsNumber());
  EXPECT_EQ(*obj.Find("cpu")->AsNumber(), 2.0);
  EXPECT_EQ(*obj.Find("name")->AsString(), "edge");
  EXPECT_EQ(obj.Find("list")->AsArray()->size(), 2u);
  EXPECT_EQ(obj.Find("missing"), nullptr);
  EXPECT_EQ(obj.AsBool(), nullptr);
  // Find on a value that is not an object gives nullptr instead of failing.
  EXPECT_EQ(Value(true).Find("x"), nullptr);

  EXPECT_TRUE(Value().IsNull());
  EXPECT_EQ(Value(2), Value(2.0));  // every number is a double
  EXPECT_NE(Value("2"), Value(2));
  EXPECT_NE(Value(false), Value());
  // Members given in another order still compare equal because the map sorts its keys, whereas
  // array elements compare by position, so {2, 1} differs from {1, 2}.
  const Value same = Value::Object{{"list", Value::Array{1, 2}}, {"name", "edge"}, {"cpu", 2.0}};
  const Value reordered = Value::Object{{"list", Value::Array{2, 1}}, {"name", "edge"}, {"cpu", 2.0}};
  EXPECT_TRUE(obj == same);
  EXPECT_FALSE(obj == reordered);
}

}  // namespace
}  // namespace tolvane
