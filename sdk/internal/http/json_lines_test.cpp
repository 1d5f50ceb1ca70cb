// ParseJSONLines over bodies of consecutive JSON values.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "internal/http/transport.hpp"
#include "testing/failing_body.hpp"
#include "testing/matchers.hpp"

namespace tolvane::internal::http {
namespace {

using tolvane::testing::FailingBody;

using namespace tolvane::testing::matchers;

// Runs ParseJSONLines over in-memory bodies and checks the values handed over, their order and the
// error that comes back. Each value is copied, since its view points into a buffer that is gone
// once ParseJSONLines returns.
std::vector<std::string> collect(Body& body, Error* err) {
  std::vector<std::string> values;
  *err = ParseJSONLines(body, [&](std::string_view v) {
    values.emplace_back(v);
    return Error();
  });
  return values;
}

TEST(ParseJSONLinesTest, HandsOverTheExactBytesOfEachValue) {
  StringBody lines("{\"a\": 1}\n{\"b\":[1, 2]}\n");
  Error err;
  EXPECT_THAT(collect(lines, &err), ElementsAre("{\"a\": 1}", "{\"b\":[1, 2]}"));
  EXPECT_THAT(err, IsOk());

  // Values need no separator between them, and the whitespace around the 4 is not part of it.
  StringBody packed("{\"a\":1}{\"b\":2}[3]\"s\"\r\n\t 4 ");
  EXPECT_THAT(collect(packed, &err), ElementsAre("{\"a\":1}", "{\"b\":2}", "[3]", "\"s\"", "4"));
  EXPECT_THAT(err, IsOk());

  // A body without values is a success, not a decode failure.
  for (const char* blank : {"", " \n\r\t "}) {
    StringBody empty(blank);
    EXPECT_THAT(collect(empty, &err), IsEmpty());
    EXPECT_THAT(err, IsOk());
  }
}

TEST(ParseJSONLinesTest, MalformedOrCutOffInputIsADecodeFailure) {
  // An object never closed, a second value cut off after a good first, a missing colon and a
  // trailing comma.
  for (const char* bad : {"{", "{\"a\":1}\n{\"b\":", "{\"a\" 1}", "[1,]"}) {
    SCOPED_TRACE(bad);
    StringBody body(bad);
    Error err;
    (void)collect(body, &err);
    EXPECT_THAT(err, MessageHasSubstr("failed to decode JSON line: "));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Unwrap());  // the codec's error stays in the chain
  }
}

TEST(ParseJSONLinesTest, ReadFailureEndsTheWalkAfterTheCompleteValues) {
  const Error broken = NewError("transfer closed with 10 bytes remaining to read");
  // The second value is cut off too, so the scan has an error of its own; the read failure is the
  // one reported.
  FailingBody body("{\"a\":1}\n{\"b\":", broken);
  Error err;
  EXPECT_THAT(collect(body, &err), ElementsAre("{\"a\":1}"));
  EXPECT_THAT(err, HasMessage("failed to decode JSON line: transfer closed with 10 bytes remaining to read"));
  // The wrapping keeps the read error findable in the chain.
  EXPECT_THAT(err, IsError(broken));
}

TEST(ParseJSONLinesTest, CallbackErrorStopsTheWalkAndIsReturnedUnchanged) {
  const Error stop = NewError("unexpected record");
  StringBody body("{\"a\":1}\n{\"b\":2}\n{\"c\":3}");
  int calls = 0;
  // The second of three values is refused, so the count must stay at 2.
  Error err = ParseJSONLines(body, [&](std::string_view) { return ++calls == 2 ? stop : Error(); });
  // No "failed to decode JSON line" prefix: the callback's error is not a decode failure.
  EXPECT_EQ(err, stop);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tolvane::internal::http
