// The JSON codec: the exact bytes the writer gives, the reader's rules (keys,
// nulls, invalid UTF-8, failures, depth), the re-indenter, and the readers of
// concatenated values; the choice of the reader's kernel.

#include "internal/json/json.hpp"
#include "internal/json/kernel.hpp"
#include "testing/unmarshal_each.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::internal::json {

using tolvane::testing::UnmarshalEach;

// Test records: a base whose "message" belongs to the enclosing object, a
// nested record, an optional list, a map of generic values and every scalar.
struct Base {
  std::string Message;
};
struct Inner {
  std::string Name;
  std::int64_t Count = 0;
  bool operator==(const Inner&) const = default;
};
struct Rec : Base {
  Inner Nested;
  std::string Text;
  std::int32_t Small = 0;
  std::int64_t Big = 0;
  double Ratio = 0;
  bool Flag = false;
  std::optional<std::vector<Inner>> Items;
  std::vector<std::string> Tags;
  Time When;
  std::optional<std::map<std::string, Value>> Extra;
};
// Two keys that differ in case only: the exact match must win.
struct Cased {
  std::string Lower;
  std::string Upper;
};

template <>
struct Fields<Inner> {
  static constexpr auto value = std::make_tuple(Field("name", &Inner::Name), Field("count", &Inner::Count, kOmitEmpty));
};
template <>
struct Fields<Rec> {
  static constexpr auto value = std::make_tuple(
      Field<Rec, std::string>("message", &Rec::Message, kOmitEmpty), Field("nested", &Rec::Nested),
      Field("text", &Rec::Text, kOmitEmpty), Field("small", &Rec::Small, kOmitEmpty), Field("big", &Rec::Big),
      Field("ratio", &Rec::Ratio), Field("flag", &Rec::Flag, kOmitEmpty), Field("items", &Rec::Items),
      Field("tags", &Rec::Tags), Field("when", &Rec::When), Field("extra", &Rec::Extra));
};
template <>
struct Fields<Cased> {
  static constexpr auto value = std::make_tuple(Field("name", &Cased::Lower), Field("Name", &Cased::Upper));
};

namespace {

constexpr std::string_view kEmptyRec =
    R"({"nested":{"name":""},"big":0,"ratio":0,"items":null,"tags":[],"when":"0001-01-01T00:00:00Z","extra":null})";

std::string mustMarshal(const auto& v) {
  auto out = Marshal(v);
  EXPECT_TRUE(out) << out.error().Message();
  return out ? *out : std::string();
}

TEST(Marshal, RecordsByteExact) {
  EXPECT_EQ(mustMarshal(Rec{}), kEmptyRec);

  Rec r;
  r.Message = "hi";
  r.Nested = {"n", 3};
  r.Text = "t";
  r.Small = -7;
  r.Big = std::numeric_limits<std::int64_t>::min();
  r.Ratio = 52.5;
  r.Flag = true;
  r.Items = std::vector<Inner>{{"a", 0}, {"", 1}};
  r.Tags = {"x", "y"};
  r.When = *ParseTime("2024-01-02T03:04:05.25+01:00");
  r.Extra = std::map<std::string, Value>{{"z", Value::Array{1, "s", nullptr}}, {"a", Value::Object{{"b", false}}}};
  EXPECT_EQ(mustMarshal(r),
            R"({"message":"hi","nested":{"name":"n","count":3},"text":"t","small":-7,"big":-9223372036854775808,)"
            R"("ratio":52.5,"flag":true,"items":[{"name":"a"},{"name":"","count":1}],"tags":["x","y"],)"
            R"("when":"2024-01-02T03:04:05.25+01:00","extra":{"a":{"b":false},"z":[1,"s",null]}})");

  // A present but empty list is [], an empty map {}.
  Rec empty;
  empty.Items.emplace();
  empty.Extra.emplace();
  EXPECT_EQ(
      mustMarshal(empty),
      R"({"nested":{"name":""},"big":0,"ratio":0,"items":[],"tags":[],"when":"0001-01-01T00:00:00Z","extra":{}})");

  // Top-level lists, maps and values.
  EXPECT_EQ(mustMarshal(std::vector<Inner>{{"a", 1}}), R"([{"name":"a","count":1}])");
  EXPECT_EQ(mustMarshal(std::map<std::string, std::int64_t>{{"b", 2}, {"a", 1}}), R"({"a":1,"b":2})");
  EXPECT_EQ(mustMarshal(Value()), "null");
}

// The text outgrows the writer's first buffer within a plain string, an
// escaped one and a list, and keeps every byte written before.
TEST(Marshal, TextLongerThanTheFirstBuffer) {
  for (const std::size_t n : {10, 300, 5000}) {
    Rec r;
    r.Message = std::string(n, '\n');
    r.Text = std::string(n, 'x');
    r.Tags.assign(n, "t");
    std::string escaped;
    std::string tags;
    for (std::size_t i = 0; i < n; ++i) {
      escaped += "\\n";
      tags += i == 0 ? "\"t\"" : ",\"t\"";
    }
    EXPECT_EQ(mustMarshal(r), R"({"message":")" + escaped + R"(","nested":{"name":""},"text":")" + r.Text +
                                  R"(","big":0,"ratio":0,"items":null,"tags":[)" + tags +
                                  R"(],"when":"0001-01-01T00:00:00Z","extra":null})")
        << n;
  }
}

TEST(Marshal, FloatForms) {
  struct Case {
    double v;
    std::string want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {52.5, "52.5"},
      {-48.1, "-48.1"},
      {0.1, "0.1"},
      {1, "1"},
      {-42, "-42"},
      {1e15, "1000000000000000"},
      {9007199254740991.0, "9007199254740991"},  // 2^53 - 1
      {-9007199254740991.0, "-9007199254740991"},
      {9007199254740992.0, "9007199254740992"},  // 2^53
      {9007199254740994.0, "9007199254740994"},
      {1152921504606846976.0, "1152921504606847000"},  // 2^60: shortest digits, not the integer's
      {4503599627370495.5, "4503599627370495.5"},
      {1e20, "100000000000000000000"},
      // Shortest digits padded with zeros, not the exact binary value.
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1.25e-6, "0.00000125"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(mustMarshal(c.v), c.want) << c.v;

  // Whole numbers below 2^53, of every magnitude, as the shortest fixed form.
  std::mt19937_64 rng(1);
  for (int i = 0; i < 2000; ++i) {
    const auto whole = static_cast<std::int64_t>(rng() >> (11 + i % 53));
    const double v = static_cast<double>(i % 2 == 0 ? whole : -whole);
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    EXPECT_EQ(mustMarshal(v), std::string(buf, res.ptr)) << v;
  }

  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    Rec r;
    r.Extra = std::map<std::string, Value>{{"x", Value(bad)}};
    auto out = Marshal(r);
    ASSERT_FALSE(out) << bad;
    EXPECT_NE(out.error().Message().find("unsupported value"), std::string::npos);
    EXPECT_FALSE(Marshal(bad));
  }
}

TEST(Marshal, StringEscaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain / text", R"("plain / text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"a<b&c>", R"("a\u003cb\u0026c\u003e")"},
      {"\u00e9\u4e2d\U0001F600", "\"\u00e9\u4e2d\U0001F600\""},  // valid UTF-8 stays as it is
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut-off sequence: each byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(mustMarshal(c.in), c.want) << c.in;
}

// Each kind of byte at every place of a string (the bytes before it are
// copied as they are scanned, the rest goes the escaping way), and bytes next
// to the escaped ones in value, which go out as they are.
TEST(Marshal, EscapesAtEveryPlace) {
  const std::pair<std::string, std::string> kinds[] = {
      {"\"", R"(\")"},       {"\\", R"(\\)"},       {"\n", R"(\n)"},       {"\x01", R"(\u0001)"},
      {"\x1f", R"(\u001f)"}, {"<", R"(\u003c)"},    {">", R"(\u003e)"},    {"&", R"(\u0026)"},
      {"\xff", R"(\ufffd)"}, {"\xc3\xa9", "\xc3\xa9"}, {" ", " "},         {"!", "!"},
      {"#", "#"},            {"$", "$"},            {"%", "%"},            {"'", "'"},
      {";", ";"},            {"=", "="},            {"?", "?"},            {"[", "["},
      {"]", "]"},            {"\x7f", "\x7f"},
  };
  for (const auto& [in, want] : kinds) {
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string before(at, 'a');
      const std::string after(17 - at, 'b');
      EXPECT_EQ(mustMarshal(before + in + after), '"' + before + want + after + '"') << at << ": " << want;
    }
  }
}

// Decodes with both entry points (copying and in place) and checks they agree.
template <typename T>
Error decode(std::string_view json, T& out) {
  T copy = out;
  Error viaView = Unmarshal(json, out);
  std::string buffer(json);
  Error viaPadded = Unmarshal(PaddedView::Of(buffer), copy);
  EXPECT_EQ(static_cast<bool>(viaView), static_cast<bool>(viaPadded)) << json;
  if (viaView && viaPadded) {
    EXPECT_EQ(viaView.Message(), viaPadded.Message());
  }
  return viaView;
}

TEST(Unmarshal, ReadsWhatMarshalWrote) {
  Rec r;
  r.Message = "m";
  r.Nested = {"n\u00e9\"", -3};
  r.Small = std::numeric_limits<std::int32_t>::max();
  r.Big = std::numeric_limits<std::int64_t>::max();
  r.Ratio = 0.1;
  r.Flag = true;
  r.Items = std::vector<Inner>{{"a", 1}};
  r.Tags = {"<&>"};
  r.When = *ParseTime("2024-01-02T03:04:05.000000001-07:00");
  r.Extra = std::map<std::string, Value>{{"k", Value::Object{{"n", 1.5}, {"l", Value::Array{true, nullptr}}}}};
  Rec back;
  ASSERT_FALSE(decode(mustMarshal(r), back));
  EXPECT_EQ(back.Message, r.Message);
  EXPECT_EQ(back.Nested.Name, r.Nested.Name);
  EXPECT_EQ(back.Nested.Count, r.Nested.Count);
  EXPECT_EQ(back.Small, r.Small);
  EXPECT_EQ(back.Big, r.Big);
  EXPECT_EQ(back.Ratio, r.Ratio);
  EXPECT_EQ(back.Flag, r.Flag);
  ASSERT_TRUE(back.Items);
  EXPECT_EQ((*back.Items)[0].Name, "a");
  EXPECT_EQ(back.Tags, r.Tags);
  EXPECT_EQ(back.When, r.When);
  EXPECT_EQ(back.Extra, r.Extra);
}

TEST(Unmarshal, KeyMatching) {
  Rec r;
  // Exact or ASCII case-insensitive; escapes are undone before comparing;
  // unknown keys (with any valid value) are skipped.
  ASSERT_FALSE(decode(R"({"MESSAGE":"a","Nested":{"NAME":"b"},"s\u006dall":5,"B\u0049G":6,)"
                      R"("unknown":{"deep":[1,{"x":null},"\u00e9"],"n":1e400000000000000000000},"ratio":1})",
                      r));
  EXPECT_EQ(r.Message, "a");
  EXPECT_EQ(r.Nested.Name, "b");
  EXPECT_EQ(r.Small, 5);
  EXPECT_EQ(r.Big, 6);
  EXPECT_EQ(r.Ratio, 1.0);

  struct Case {
    std::string json;
    std::string lower, upper;
  };
  const Case cases[] = {
      {R"({"name":"x"})", "x", ""},
      {R"({"Name":"x"})", "", "x"},
      {R"({"NAME":"x"})", "x", ""},  // no exact match: the first in table order
      {R"({"na\u006de":"x"})", "x", ""},
      {R"({"\u004eame":"x"})", "", "x"},
      {R"({"name":"x","Name":"y","name":"z"})", "z", "y"},  // a repeated key: the last wins
  };
  for (const auto& c : cases) {
    Cased got;
    ASSERT_FALSE(decode(c.json, got)) << c.json;
    EXPECT_EQ(got.Lower, c.lower) << c.json;
    EXPECT_EQ(got.Upper, c.upper) << c.json;
  }
}

TEST(Unmarshal, NullRules) {
  Rec r;
  r.Message = "keep";
  r.Nested = {"keep", 1};
  r.Small = 1;
  r.Big = 2;
  r.Ratio = 3;
  r.Flag = true;
  r.When = *ParseTime("2024-01-02T03:04:05Z");
  const Time when = r.When;
  r.Items = std::vector<Inner>{{"x", 0}};
  r.Tags = {"x"};
  r.Extra = std::map<std::string, Value>{};
  ASSERT_FALSE(decode(R"({"message":null,"nested":null,"small":null,"big":null,"ratio":null,"flag":null,)"
                      R"("when":null,"items":null,"tags":null,"extra":null})",
                      r));
  // Scalars, records and times unchanged; lists and maps absent.
  EXPECT_EQ(r.Message, "keep");
  EXPECT_EQ(r.Nested.Name, "keep");
  EXPECT_EQ(r.Small, 1);
  EXPECT_EQ(r.Big, 2);
  EXPECT_EQ(r.Ratio, 3);
  EXPECT_TRUE(r.Flag);
  EXPECT_EQ(r.When, when);
  EXPECT_FALSE(r.Items);
  EXPECT_TRUE(r.Tags.empty());
  EXPECT_FALSE(r.Extra);

  // At the top level too, also with blanks around it.
  Rec top;
  top.Message = "keep";
  ASSERT_FALSE(decode(" null\n", top));
  EXPECT_EQ(top.Message, "keep");
  std::vector<Inner> list{{"x", 1}};
  ASSERT_FALSE(decode("null ", list));
  EXPECT_TRUE(list.empty());
  Value v = 1;
  ASSERT_FALSE(decode("\tnull", v));
  EXPECT_TRUE(v.IsNull());
}

TEST(Unmarshal, GenericValues) {
  Rec r;
  ASSERT_FALSE(decode(R"({"extra":{"cpu":2,"mem":"4Gi","on":true,"off":null,"huge":18446744073709551616,)"
                      R"("neg":-1e-3,"list":[1,[],{}],"o":{"b":{"c":[null]}}}})",
                      r));
  ASSERT_TRUE(r.Extra);
  const std::map<std::string, Value> want{
      {"cpu", 2.0},
      {"mem", "4Gi"},
      {"on", true},
      {"off", nullptr},
      {"huge", 18446744073709551616.0},
      {"neg", -0.001},
      {"list", Value::Array{1, Value::Array{}, Value::Object{}}},
      {"o", Value::Object{{"b", Value::Object{{"c", Value::Array{nullptr}}}}}},
  };
  EXPECT_EQ(*r.Extra, want);

  Value v;
  ASSERT_FALSE(decode(R"([1,"a",{"k":false}])", v));
  EXPECT_EQ(v, (Value::Array{1, "a", Value::Object{{"k", false}}}));
}

TEST(Unmarshal, TopLevelForms) {
  std::vector<Inner> list;
  ASSERT_FALSE(decode(R"( [{"name":"a","count":1},{"name":"b"}] )", list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Name, "b");

  std::vector<Inner> none;
  ASSERT_FALSE(decode("[]", none));
  EXPECT_TRUE(none.empty());

  std::string s;
  ASSERT_FALSE(decode(R"("a\nb")", s));
  EXPECT_EQ(s, "a\nb");

  std::int64_t n = 0;
  ASSERT_FALSE(decode(" 42 ", n));
  EXPECT_EQ(n, 42);
}

TEST(Unmarshal, Failures) {
  struct Case {
    std::string json;
    std::string want;  // part of the error text
  };
  const Case cases[] = {
      // Wrong types, with the path of the field.
      {R"({"big":"80"})", R"(cannot decode string into int64 for field "big")"},
      {R"({"small":1.5})", R"(cannot decode number 1.5 into int32 for field "small")"},
      {R"({"small":3000000000})", "cannot decode number 3000000000 into int32"},
      {R"({"small":-2147483649})", "cannot decode number -2147483649 into int32"},
      {R"({"big":1e3})", "cannot decode number 1e3 into int64"},
      {R"({"big":9223372036854775808})", "cannot decode number 9223372036854775808 into int64"},
      {R"({"big":1.0})", "into int64"},
      {R"({"ratio":"1"})", "cannot decode string into number"},
      {R"({"ratio":1e400})", "cannot decode number 1e400 into double"},
      {R"({"flag":"true"})", "cannot decode string into bool"},
      {R"({"flag":1})", "cannot decode number into bool"},
      {R"({"text":5})", "cannot decode number into string"},
      {R"({"nested":[]})", R"(cannot decode array into object for field "nested")"},
      {R"({"items":{}})", "cannot decode object into array"},
      {R"({"items":[{"name":"a"},{"count":"1"}]})", R"(for field "items[1].count")"},
      {R"({"tags":[1]})", R"(cannot decode number into string for field "tags[0]")"},
      {R"({"extra":[]})", "cannot decode array into object"},
      {R"({"extra":{"n":[1,-1e400]}})", R"(cannot decode number -1e400 into double for field "extra.n[1]")"},
      {R"({"when":""})", R"(invalid RFC 3339 time "" for field "when")"},
      {R"({"when":"2024-01-02"})", "invalid RFC 3339 time"},
      {R"({"when":5})", "cannot decode number into RFC 3339 time"},
      {R"("x")", "cannot decode string into object"},
      // Invalid JSON, also under unknown keys and in skipped parts.
      {R"({"big":1} x)", "invalid JSON"},
      {R"({"big":1}{})", "invalid JSON"},
      {R"({"big":1)", "invalid JSON"},
      {R"({"big":01})", "invalid JSON"},
      {R"({"big":-})", "invalid JSON"},
      {R"({"flag":tru})", "invalid JSON"},
      {R"({"text":nul})", "invalid JSON"},
      {R"({"unknown":[1,2,]})", "invalid JSON"},
      {R"({"unknown":{"a":tru}})", "invalid JSON"},
      {R"({"unknown":"\x"})", "invalid JSON"},
      {"{\"small\":\"\xff\"}", "cannot decode string into int32"},  // read as U+FFFD, still a string
      {"{\"text\":\"a\"}\xff", "invalid JSON"},                     // outside a string
      {"{\"text\":\"\xff", "invalid JSON"},
      {"", "invalid JSON"},
      {"   ", "invalid JSON"},
      {R"({"unknown":)" + std::string(600, '[') + std::string(600, ']') + "}", "invalid JSON"},  // too deep
  };
  for (const auto& c : cases) {
    Rec r;
    Error err = decode(c.json, r);
    ASSERT_TRUE(err) << c.json;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.json << " -> " << err.Message();
    EXPECT_EQ(err.Message().rfind("json: ", 0), 0u) << err.Message();
  }
}

// A byte that starts no valid UTF-8 sequence and an escaped surrogate without
// its other half read as U+FFFD, wherever they stand: each input reads as its
// valid twin does.
TEST(Unmarshal, InvalidUTF8AndLoneSurrogatesReadAsReplacement) {
  struct Case {
    std::string json;
    std::string same;  // a valid text that reads the same
  };
  const Case cases[] = {
      {"{\"text\":\"caf\xe9\"}", R"({"text":"caf\ufffd"})"},
      {"{\"text\":\"a\xe2\x82\"}", R"({"text":"a\ufffd\ufffd"})"},          // a sequence cut short
      {"{\"text\":\"\xed\xa0\x80\xc0\xaf\"}", R"({"text":"\ufffd\ufffd\ufffd\ufffd\ufffd"})"},  // surrogate, overlong
      {R"({"text":"\ud800x"})", R"({"text":"\ufffdx"})"},
      {R"({"text":"\udc00"})", R"({"text":"\ufffd"})"},
      {R"({"text":"\ud800\ud83d\ude00"})", R"({"text":"\ufffd\ud83d\ude00"})"},
      {"{\"text\":\"\\\\ud800\xff\"}", R"({"text":"\\ud800\ufffd"})"},  // an escaped backslash, then text
      {"{\"tags\":[\"\xff\",\"ok\"],\"extra\":{\"k\xff\":\"v\\udbff\"}}",
       R"({"tags":["\ufffd","ok"],"extra":{"k\ufffd":"v\ufffd"}})"},
      {"{\"unknown\":\"\xff\\ud800\",\"text\":\"a\"}", R"({"text":"a"})"},  // skipped
      {"\"\xff\"", R"("\ufffd")"},                                           // a top-level string
  };
  for (const auto& c : cases) {
    if (c.json.front() == '"') {
      std::string got;
      std::string want;
      ASSERT_FALSE(decode(c.json, got)) << c.json;
      ASSERT_FALSE(decode(c.same, want));
      EXPECT_EQ(got, want) << c.json;
      continue;
    }
    Rec got;
    Rec want;
    Error err = decode(c.json, got);
    ASSERT_FALSE(err) << c.json << " -> " << err.Message();
    ASSERT_FALSE(decode(c.same, want)) << c.same;
    EXPECT_EQ(mustMarshal(got), mustMarshal(want)) << c.json;
  }

  // The scanner hands such a value over as it stands, and a stream decodes it.
  std::string stream = "{\"name\":\"caf\xe9\"} {\"name\":\"\\udc00\"}";
  std::vector<std::string> values;
  ASSERT_FALSE(ForEachValue(std::string_view(stream), [&](std::string_view v) {
    values.emplace_back(v);
    return Error();
  }));
  EXPECT_EQ(values, (std::vector<std::string>{"{\"name\":\"caf\xe9\"}", R"({"name":"\udc00"})"}));
  std::vector<std::string> names;
  ASSERT_FALSE(UnmarshalEach<Inner>(PaddedView::Of(stream), [&](Inner&& in) {
    names.push_back(in.Name);
    return Error();
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"caf\uFFFD", "\uFFFD"}));
}

// Content after a complete value is called what it is.
TEST(Unmarshal, TrailingContentSaysSo) {
  constexpr std::string_view kTrailing = "Unexpected trailing content";
  struct Case {
    std::string json;
    bool trailing;  // false: some other fault is described
  };
  const Case cases[] = {
      {"[] x", true},          {R"({"text":"a"} x)", true}, {R"({"text":"a"}})", true},
      {R"({"text":"a"} {})", true}, {R"({"text":"a"} "b")", true}, {R"([}] x)", false},
      {R"({"text":"a" x)", false},  {R"({"text":)", false},
  };
  for (const auto& c : cases) {
    Error err;
    if (c.json.front() == '[') {
      std::vector<Inner> v;
      err = decode(c.json, v);
    } else {
      Rec r;
      err = decode(c.json, r);
    }
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err.Message().find(kTrailing) != std::string::npos, c.trailing) << c.json << " -> " << err.Message();
  }
  auto indented = Indent("[1] x");
  ASSERT_FALSE(indented);
  EXPECT_NE(indented.error().Message().find(kTrailing), std::string::npos) << indented.error().Message();
}

TEST(Unmarshal, PaddedViewParsesInPlace) {
  std::string body = R"({"name":"a"} {"name":"b"})";
  const PaddedView all = PaddedView::Of(body);
  ASSERT_TRUE(all.Padded());
  const PaddedView second = all.Sub(all.View().substr(13));
  EXPECT_TRUE(second.Padded());
  Inner in;
  ASSERT_FALSE(Unmarshal(second, in));
  EXPECT_EQ(in.Name, "b");

  // A view without room after the text is copied instead.
  const char text[] = R"({"name":"c"})";
  ASSERT_FALSE(Unmarshal(PaddedView(text, sizeof text - 1, sizeof text), in));
  EXPECT_EQ(in.Name, "c");
}

// Strings are read where they lie unless they hold an escape: blanks before
// the next comma, escaped quotes and backslashes, and lengths around the
// small-string limit all read as written.
TEST(Unmarshal, StringsWithAndWithoutEscapes) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"({"name" : "abc"  , "count" : 1 })", "abc"},
      {"{\"name\":\"abc\"\n\t\r }", "abc"},
      {R"({"name":""})", ""},
      {R"({"name":"a\"b"})", "a\"b"},
      {R"({"name":"\\"})", "\\"},
      {R"({"name":"x\u00e9\/"})", "x\xc3\xa9/"},
      {R"({"name":"123456789012345"})", "123456789012345"},
      {R"({"name":"1234567890123456"})", "1234567890123456"},
      {R"({"name":"12345678901234567890123456789\n"})", "12345678901234567890123456789\n"},
  };
  for (const auto& c : cases) {
    Inner in;
    ASSERT_FALSE(decode(c.json, in)) << c.json;
    EXPECT_EQ(in.Name, c.want) << c.json;
  }
  // Read into a record already holding text (a repeated key).
  Inner in;
  ASSERT_FALSE(decode(R"({"name":"a long text that is not small","name":"b"})", in));
  EXPECT_EQ(in.Name, "b");
}

// The reader refuses exactly the nesting that ForEachValue's check refuses: a
// value at most 512 levels down, the root's level included.
TEST(Unmarshal, DepthLimitIsTheChecksLimit) {
  for (const std::string inner : {"", "1", "[]", "{}", "\"s\"", "{\"a\":null}"}) {
    for (int levels = 510; levels <= 514; ++levels) {
      const std::string arrays = std::string(levels, '[') + inner + std::string(levels, ']');
      std::string objects;
      for (int i = 0; i < levels; ++i) objects += R"({"a":)";
      objects += inner.empty() ? "1" : inner;
      objects += std::string(levels, '}');
      for (const std::string& text : {arrays, objects}) {
        const bool checked = !ForEachValue(std::string_view(text), [](std::string_view) { return Error(); });
        Value v;
        const Error err = decode(text, v);
        EXPECT_EQ(!err, checked) << levels << " levels around " << inner << ": " << err.Message();
      }
    }
  }
}

// A list of records is not counted first: the top-level one is sized from
// the bytes per element, one inside a record grows as it is read. A malformed
// structure further on is still the error reported, before an earlier
// element's type.
TEST(Unmarshal, ListOfRecordsStructureErrorComesFirst) {
  std::vector<Inner> list;
  Error err = decode(R"([{"name":1},{"name":"b"},{])", list);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("invalid JSON"), std::string::npos) << err.Message();
  err = decode(R"([{"name":"a"},{"name":1}])", list);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(R"(cannot decode number into string for field "[1].name")"), std::string::npos)
      << err.Message();
  Rec r;
  err = decode(R"({"items":[{"name":1} {"name":"b"}]})", r);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("invalid JSON"), std::string::npos) << err.Message();
  err = decode(R"({"items":[{"name":"a"},{"name":1}],"tags":[]})", r);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(R"(cannot decode number into string for field "items[1].name")"), std::string::npos)
      << err.Message();

  // Records of very different sizes: the estimate grows as often as needed.
  std::string text = "[";
  for (int i = 0; i < 3000; ++i) {
    if (i > 0) text += ',';
    text += R"({"name":")" + std::string(i < 10 ? 1 : (i % 7) * 40, 'x') + R"(","count":)" + std::to_string(i) + "}";
  }
  text += "]";
  ASSERT_FALSE(decode(text, list));
  ASSERT_EQ(list.size(), 3000u);
  EXPECT_EQ(list[2999].Count, 2999);
  EXPECT_EQ(list[2999].Name.size(), (2999 % 7) * 40u);
  ASSERT_FALSE(decode(R"({"items":)" + text + "}", r));
  ASSERT_TRUE(r.Items.has_value());
  EXPECT_EQ(*r.Items, list);
}

TEST(Indent, TwoSpacesPerLevel) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {" [ ] ", "[]"},
      {"42", "42"},
      {"null\n", "null"},
      {R"({"a":1,"b":[true,null,{}],"c":{"d":"x:, {\"y\"} \u003c"}})",
       "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null,\n    {}\n  ],\n  \"c\": {\n    \"d\": \"x:, {\\\"y\\\"} "
       "\\u003c\"\n  }\n}"},
      {"[[1, 2]]", "[\n  [\n    1,\n    2\n  ]\n]"},
      {" 1e400\n", "1e400"},  // valid JSON beyond a double
  };
  for (const auto& c : cases) {
    auto out = Indent(c.in);
    ASSERT_TRUE(out) << c.in << ": " << out.error().Message();
    EXPECT_EQ(*out, c.want) << c.in;
  }
  for (const char* bad : {"", "{", R"({"a":})", "[1] 2", "{'a':1}", "1e400x", "01e400"}) {
    auto out = Indent(bad);
    ASSERT_FALSE(out) << bad;
    EXPECT_EQ(out.error().Message().rfind("json: invalid JSON: ", 0), 0u) << out.error().Message();
  }
}

// The values ForEachValue hands over, or its error text.
struct Walk {
  std::vector<std::string> values;
  std::string err;
};

Walk walk(std::string_view data) {
  Walk w;
  Error err = ForEachValue(data, [&](std::string_view v) {
    w.values.emplace_back(v);
    return Error();
  });
  if (err) w.err = err.Message();

  // The padded form gives the same values.
  std::string buffer(data);
  std::vector<std::string> padded;
  Error paddedErr = ForEachValue(PaddedView::Of(buffer), [&](PaddedView v) {
    EXPECT_TRUE(v.Padded());
    padded.emplace_back(v.View());
    return Error();
  });
  EXPECT_EQ(padded, w.values) << data;
  EXPECT_EQ(paddedErr ? paddedErr.Message() : std::string(), w.err) << data;
  return w;
}

TEST(ForEachValue, SplitsConcatenatedValues) {
  struct Case {
    std::string data;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"{\"a\":1}\n{\"b\":2}\n", {R"({"a":1})", R"({"b":2})"}},
      {"{}{}", {"{}", "{}"}},
      {R"("a""b")", {R"("a")", R"("b")"}},
      {"[1][2]", {"[1]", "[2]"}},
      {" 1 \t 2\r\n-3.5e2 true null ", {"1", "2", "-3.5e2", "true", "null"}},
      {R"({"s":"}\"{"} ["]"])", {R"({"s":"}\"{"})", R"(["]"])"}},
      {"", {}},
      {" \n\t\r ", {}},
      // Valid JSON that simdjson's DOM parser refuses.
      {R"({"n":18446744073709551616} [1e400])", {R"({"n":18446744073709551616})", "[1e400]"}},
      {" 1e400 ", {"1e400"}},
      {"-1E+400\n18446744073709551616", {"-1E+400", "18446744073709551616"}},
  };
  for (const auto& c : cases) {
    const Walk w = walk(c.data);
    EXPECT_EQ(w.err, "") << c.data;
    EXPECT_EQ(w.values, c.values) << c.data;
  }
}

// Texts full of quotes, backslashes and brackets, at every offset within the
// scanner's 16-byte blocks: the values come back exactly as written.
TEST(ForEachValue, FindsEveryValueOfAWrittenStream) {
  std::mt19937 rng(7);
  const std::string alphabet = "ab\"\\{}[],: \n\x01\xc3\xa9";
  std::vector<std::string> want;
  std::string data;
  for (int i = 0; i < 300; ++i) {
    Inner in;
    const auto len = std::uniform_int_distribution<std::size_t>(0, 40)(rng);
    for (std::size_t k = 0; k < len; ++k) {
      in.Name.push_back(alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)]);
    }
    in.Count = i;
    std::string text;
    switch (i % 3) {
      case 0:
        text = mustMarshal(in);
        break;
      case 1:
        text = mustMarshal(std::vector<Inner>{in, in});
        break;
      default:
        text = mustMarshal(in.Name);
        break;
    }
    want.push_back(text);
    data += text;
    data.append(static_cast<std::size_t>(i % 4), i % 2 ? '\n' : ' ');
  }
  const Walk w = walk(data);
  EXPECT_EQ(w.err, "");
  EXPECT_EQ(w.values, want);
}

TEST(ForEachValue, MalformedOrCutOff) {
  struct Case {
    std::string data;
    std::vector<std::string> before;  // the values handed over before the failure
  };
  const Case cases[] = {
      {"{", {}},
      {"{\"a\":1}\n{\"b\":", {R"({"a":1})"}},
      {R"({"a":1} "cut)", {R"({"a":1})"}},
      {R"([1,2)", {}},
      {R"({"a":tru})", {}},
      {"1 ]", {"1"}},
      {"{} , {}", {"{}"}},
  };
  for (const auto& c : cases) {
    const Walk w = walk(c.data);
    EXPECT_EQ(w.values, c.before) << c.data;
    EXPECT_EQ(w.err.rfind("json: invalid JSON: ", 0), 0u) << c.data << " -> " << w.err;
  }
  EXPECT_NE(walk("{").err.find("ended early"), std::string::npos) << walk("{").err;
}

TEST(ForEachValue, CallbackErrorStopsTheWalk) {
  const Error stop = NewError("stop");
  int calls = 0;
  Error err = ForEachValue("{} {} {", [&](std::string_view) {
    ++calls;
    return stop;
  });
  EXPECT_EQ(err, stop);  // the same error, not a copy of its text
  EXPECT_EQ(calls, 1);

  std::string buffer = "[1] [2]";
  calls = 0;
  err = ForEachValue(PaddedView::Of(buffer), [&](PaddedView) {
    ++calls;
    return stop;
  });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(calls, 1);
}

TEST(UnmarshalEach, DecodesEachValueIntoAFreshRecord) {
  std::vector<Inner> got;
  auto collect = [&](Inner&& in) {
    got.push_back(std::move(in));
    return Error();
  };
  // A null is a fresh, empty record; nothing carries over between values.
  ASSERT_FALSE(UnmarshalEach<Inner>("{\"name\":\"a\",\"count\":1}\nnull{\"name\":\"b\"} \n", collect));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Count, 1);
  EXPECT_EQ(got[1].Name, "");
  EXPECT_EQ(got[2].Name, "b");
  EXPECT_EQ(got[2].Count, 0);

  struct Case {
    std::string data;
    std::size_t before;
    std::string want;
  };
  const Case cases[] = {
      {R"({"name":"a"} {"name":)", 1, "ended early"},
      {R"({"name":"a"} {"name":"b)", 1, "never closed"},
      {R"({"name":"a"} {"count":"1"})", 1, R"(cannot decode string into int64 for field "count")"},
      {R"({"name":"a"} [1])", 1, "cannot decode array into object"},
      {R"({"name":tru})", 0, "invalid JSON"},
  };
  for (const auto& c : cases) {
    got.clear();
    std::string buffer = c.data;
    Error err = UnmarshalEach<Inner>(PaddedView::Of(buffer), collect);
    ASSERT_TRUE(err) << c.data;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.data << " -> " << err.Message();
    EXPECT_EQ(got.size(), c.before) << c.data;
  }

  const Error stop = NewError("stop");
  int calls = 0;
  EXPECT_EQ(UnmarshalEach<Inner>("{} {}",
                                 [&](Inner&&) {
                                   ++calls;
                                   return stop;
                                 }),
            stop);
  EXPECT_EQ(calls, 1);
}

TEST(UnmarshalLeadingObjects, TakesTheRunOfObjectsAndLeavesTheRest) {
  struct Case {
    std::string data;
    std::vector<std::string> names;  // of the values taken
    std::size_t rest;                // just past the last value taken
    bool orNone = false;             // or nothing at all, on some of simdjson's kernels
  };
  const std::string two = R"({"name":"a"} {"name":"b"})";
  const Case cases[] = {
      {two + "\n", {"a", "b"}, two.size()},
      {" \n" + two, {"a", "b"}, two.size() + 2},
      {R"({"name":"a"}{"name":"b"})", {"a", "b"}, 24},
      {R"({"name":"a"} 7 {"name":"b"})", {"a"}, 12},
      {R"({"name":"a"} null)", {"a"}, 12},
      {R"({"name":"a"} {"count":"1"} {"name":"c"})", {"a"}, 12},
      {R"({"name":"a"} {"name":tru})", {"a"}, 12},
      {R"({"name":"a"} {"name":)", {"a"}, 12},
      {R"({"name":"a"} {"name":"b)", {"a"}, 12},
      {R"({"name":"a"}, {"name":"b"})", {"a"}, 12},
      {R"({"name":"a"} } {"name":"b"})", {"a"}, 12},
      // simdjson's fallback scan refuses the whole batch for the byte it
      // finds in the second value; the caller's own path reads both then.
      {"{\"name\":\"a\"} {\"name\":\"\xff\"}", {"a"}, 12, true},
      {"\xEF\xBB\xBF{\"name\":\"a\"}", {}, 0},
      {R"([{"name":"a"}])", {}, 0},
      {"", {}, 0},
      {"  ", {}, 0},
  };
  for (const auto& c : cases) {
    std::string buffer = c.data;
    std::vector<std::string> names;
    auto taken = UnmarshalLeadingObjects<Inner>(PaddedView::Of(buffer), [&](Inner&& in) {
      names.push_back(in.Name);
      return Error();
    });
    ASSERT_TRUE(taken) << c.data;
    if (c.orNone && *taken == 0) {
      EXPECT_TRUE(names.empty()) << c.data;
      continue;
    }
    EXPECT_EQ(names, c.names) << c.data;
    EXPECT_EQ(*taken, c.rest) << c.data;
  }

  // Unpadded text is left whole; fn's error ends the walk unchanged; fn may
  // be told where each value begins.
  const char text[] = R"({"name":"a"})";
  auto none =
      UnmarshalLeadingObjects<Inner>(PaddedView(text, sizeof text - 1, sizeof text), [](Inner&&) { return Error(); });
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  std::string buffer = R"({"name":"a"} {"name":"b"} {"name":"c"})";
  const Error stop = NewError("stop");
  std::vector<std::size_t> offsets;
  auto stopped = UnmarshalLeadingObjects<Inner>(PaddedView::Of(buffer), [&](Inner&&, std::size_t offset) {
    offsets.push_back(offset);
    return offsets.size() == 2 ? stop : Error();
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), stop);
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 13}));
}

// A stream of several batches, with a value larger than a batch in it: every
// value as a value-by-value decoding gives it, and a value cut off at the end
// left to the caller.
TEST(UnmarshalLeadingObjects, BatchesOfALargeStream) {
  std::string stream;
  std::vector<Inner> want;
  for (int i = 0; i < 60000; ++i) {
    Inner in;
    in.Name = i == 30000 ? std::string(1500000, 'q') : "name-" + std::to_string(i);
    in.Count = i;
    stream += mustMarshal(in) + (i % 3 == 0 ? "\n" : " ");
    want.push_back(std::move(in));
  }
  auto same = [](const std::vector<Inner>& a, const std::vector<Inner>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].Name != b[i].Name || a[i].Count != b[i].Count) return false;
    }
    return true;
  };
  std::vector<Inner> got;
  std::string buffer = stream;
  auto taken = UnmarshalLeadingObjects<Inner>(PaddedView::Of(buffer), [&](Inner&& in) {
    got.push_back(std::move(in));
    return Error();
  });
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, stream.find_last_not_of(" \n") + 1);
  EXPECT_TRUE(same(got, want));

  const std::string cut = stream + R"({"name":"x","count":)";
  got.clear();
  buffer = cut;
  Error err = UnmarshalEach<Inner>(PaddedView::Of(buffer), [&](Inner&& in) {
    got.push_back(std::move(in));
    return Error();
  });
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("invalid JSON"), std::string::npos) << err.Message();
  EXPECT_TRUE(same(got, want));
}

}  // namespace

// A record whose "inner" lives elsewhere (reading only).
struct Holder {
  std::int64_t Count = 0;
  Inner* Into = nullptr;
};
template <>
struct Fields<Holder> {
  static constexpr auto value = std::make_tuple(Field("count", &Holder::Count), Field("inner", &Holder::Into));
};

namespace {

// Values decoded where fresh() says: a pointer member is read into the record
// it points at; a value that does not decode reaches no fn.

TEST(UnmarshalLeadingObjects, DecodesIntoTheCallersStorage) {
  std::string buffer = R"({"count":1,"inner":{"name":"a"}} {"inner":{"name":"b","count":2}} {"inner":{"name":3}})";
  std::vector<Inner> slots;
  slots.reserve(3);  // pointers stay valid
  std::vector<std::int64_t> counts;
  auto taken = UnmarshalLeadingObjects<Holder>(
      PaddedView::Of(buffer),
      [&](Holder&& h) {
        counts.push_back(h.Count);
        return Error();
      },
      [&] {
        return Holder{0, &slots.emplace_back()};
      });
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 65u);
  EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 0}));
  ASSERT_EQ(slots.size(), 3u);  // the third was made, then dropped by its decoding
  EXPECT_EQ(slots[0].Name, "a");
  EXPECT_EQ(slots[1].Name, "b");
  EXPECT_EQ(slots[1].Count, 2);
}

// fn may decode a stream of its own while the outer walk holds the thread's
// stream parser.
TEST(UnmarshalLeadingObjects, FnMayWalkAStreamOfItsOwn) {
  std::string outer = R"({"name":"a"} {"name":"b"})";
  std::vector<std::string> seen;
  auto taken = UnmarshalLeadingObjects<Inner>(PaddedView::Of(outer), [&](Inner&& in) {
    seen.push_back(in.Name);
    std::string inner = R"({"name":"x"} {"name":"y"})";
    return UnmarshalEach<Inner>(PaddedView::Of(inner), [&](Inner&& nested) {
      seen.push_back(in.Name + nested.Name);
      return Error();
    });
  });
  ASSERT_TRUE(taken);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "ax", "ay", "b", "bx", "by"}));
}

// The setting's values: none picks a kernel the CPU runs, a known kernel is
// taken or refused with the reason, anything else is refused.
TEST(ChooseKernel, SettingsAndTheirRefusals) {
  const KernelChoice best = ChooseKernel(nullptr);
  EXPECT_FALSE(best.forced);
  EXPECT_EQ(best.refusal, "");
  EXPECT_EQ(ChooseKernel("").name, best.name);

  const KernelChoice fallback = ChooseKernel("fallback");
  EXPECT_TRUE(fallback.forced);
  EXPECT_EQ(fallback.kernel, Kernel::Fallback);
  EXPECT_EQ(fallback.refusal, "");

  for (const char* vector : {"haswell", "icelake"}) {
    const KernelChoice k = ChooseKernel(vector);
    EXPECT_EQ(k.name, vector);
    EXPECT_TRUE(k.refusal.empty() || k.refusal == std::string("TOLVANE_JSON_KERNEL=") + vector +
                                                     ": this CPU cannot run that kernel" ||
                k.refusal == std::string("TOLVANE_JSON_KERNEL=") + vector + ": this build has no such kernel")
        << k.refusal;
  }
  EXPECT_EQ(ChooseKernel("avx2").refusal, "TOLVANE_JSON_KERNEL=avx2: no such kernel (fallback, haswell, icelake)");
}

}  // namespace
}  // namespace tolvane::internal::json
