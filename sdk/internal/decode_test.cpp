// The reply decoders: array form and envelope stream, the cloudlet stream and
// the single-object reply.

#include "internal/decode.hpp"
#include "internal/http/body.hpp"
#include "internal/json/json.hpp"
#include "internal/types_json.hpp"
#include "testing/failing_body.hpp"
#include "testing/matchers.hpp"
#include "tolvane/v2/types.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tolvane {
namespace {

using tolvane::testing::FailingBody;

using internal::parseDirectJSONResponse;
using internal::parseStreamingCloudletResponse;
using internal::parseStreamingResponse;
using internal::parseStreamingResponseV1;
using internal::http::Body;
using internal::http::Response;
using internal::http::StringBody;
using namespace tolvane::testing::matchers;

// The body is used up by the first decoder that reads it, so a test that decodes the same text
// twice builds two replies.
Response Reply(std::string body, long status = 200) {
  Response resp;
  resp.StatusCode = status;
  resp.body = std::make_unique<StringBody>(std::move(body));
  return resp;
}

// Leaves the other fields at their defaults, so that a record decoded from a bare key compares
// equal to it.
App AppNamed(std::string org, std::string name, std::string version) {
  App a;
  a.Key.Organization = std::move(org);
  a.Key.Name = std::move(name);
  a.Key.Version = std::move(version);
  return a;
}

// A record like this is expected from the array form alone; in a stream, a data message keeps its
// record out of the list.
App AppWithMessage(std::string message) {
  App a;
  a.Message = std::move(message);
  return a;
}

// One row of the table: a reply and its single expected outcome, either the records or the error
// text. A wantErr ending in ": " stops where the JSON reader's own description begins.
struct StreamCase {
  const char* name;
  std::string body;
  long status;
  std::vector<App> want;  // when wantErr is empty
  std::string wantErr;    // exact text, or a prefix when it ends in ": "
};

// Sends each body through parseStreamingResponse and parseFirstRecord, and the stream bodies
// through parseStreamingResponseV1 as well, then requires the same outcome from them before
// comparing it with the row.
TEST(ParseStreamingResponse, BodyForms) {
  const std::string key = R"({"key":{"organization":"o","name":"a","version":"1"}})";
  // In a stream the last nonzero result code that comes with a message decides: HTTP 200, then
  // 404, then 200 succeeds with two empty records, while 200, 200, 503 fails and lists the
  // messages collected so far. Within one envelope the data message is listed before the result
  // message, hence "d1" before "r1". An envelope without a data message counts as a record, even
  // null.
  const std::vector<StreamCase> cases = {
      {"empty array", "[]", 200, {}, ""},
      {"blanks only: a stream without envelopes", " \n\t\r\n ", 200, {}, ""},
      {"empty body", "", 200, {}, "failed to parse streaming response: malformatted response body"},
      {"blank before [ is a stream", " [" + key + "]", 200, {}, "error in parsing json object into Message: "},
      {"array keeps messages and ignores markers", R"([{"message":"CreateError"},)" + key + "]", 200,
       {AppWithMessage("CreateError"), AppNamed("o", "a", "1")}, ""},
      {"array ignores the status", "[" + key + "]", 201, {AppNamed("o", "a", "1")}, ""},
      {"malformed array", R"([{"key":{"organization":5}}])", 200, {}, "failed to read response body: "},
      {"a later record of the wrong type", "[" + key + R"(,{"key":{"organization":5}}])", 200, {},
       R"(failed to read response body: json: cannot decode number into string for field "[1].key.organization")"},
      {"array with trailing bytes", "[] x", 200, {},
       "failed to read response body: json: invalid JSON: Unexpected trailing content in the JSON input."},
      // Invalid UTF-8 and lone surrogates read as U+FFFD in both forms; types are still checked.
      {"Latin-1 byte in the array form", "[" + std::string(R"({"key":{"organization":"caf)") + "\xe9" +
       R"(","name":"a","version":"1"}})" + "]", 200, {AppNamed("caf\uFFFD", "a", "1")}, ""},
      {"lone surrogate in a stream", R"({"data":{"key":{"organization":"\ud800x","name":"a","version":"1"}}})", 200,
       {AppNamed("\uFFFDx", "a", "1")}, ""},
      {"Latin-1 byte in a later envelope", R"({"data":)" + key + "}\n" + R"({"data":{"key":{"name":"caf)" + "\xe9" +
       R"("}}} {"data":)" + key + "}", 200,
       {AppNamed("o", "a", "1"), AppNamed("", "caf\uFFFD", ""), AppNamed("o", "a", "1")}, ""},
      {"wrong type beside an invalid byte", "[" + std::string(R"({"key":{"organization":"caf)") + "\xe9" +
       R"(","name":5}})" + "]", 200, {}, R"(failed to read response body: json: cannot decode number into string for field "[0].key.name")"},
      {"data then a message envelope", R"({"data":)" + key + "}\n" + R"({"data":{"message":"Creating"}})", 200,
       {AppNamed("o", "a", "1")}, ""},
      {"values without separators", R"({"data":)" + key + "}" + R"({"data":)" + key + "}", 200,
       {AppNamed("o", "a", "1"), AppNamed("o", "a", "1")}, ""},
      {"result message with code fails", R"({"result":{"message":"app not found","code":404}})", 200, {},
       R"(API error: {"status_code":404,"messages":["app not found"]})"},
      {"result code without message leaves the status", R"({"result":{"code":500}})", 200, {App{}}, ""},
      {"result message with code 0 leaves the status", R"({"result":{"message":"note","code":0}})", 200, {App{}}, ""},
      {"result code 201 on 200 succeeds", R"({"result":{"message":"created","code":201}})", 200, {App{}}, ""},
      {"a later result code overrides", R"({"result":{"message":"a","code":404}} {"result":{"message":"b","code":200}})",
       200, {App{}, App{}}, ""},
      {"final status outside 200-399 lists every message",
       R"({"data":{"message":"step 1"}}{"result":{"message":"b","code":200}}{"result":{"message":"c","code":503}})",
       200, {}, R"(API error: {"status_code":503,"messages":["step 1","b","c"]})"},
      {"data message before result message", R"({"data":{"key":{"name":"x"}}}{"result":{"message":"r1","code":500},"data":{"message":"d1"}})",
       200, {}, R"(API error: {"status_code":500,"messages":["d1","r1"]})"},
      {"marker word", R"({"data":{"message":"CreateError: quota exceeded"}})", 200, {},
       R"(API error: {"status_code":200,"messages":["CreateError: quota exceeded"]})"},
      {"marker words are case-sensitive", R"({"data":{"message":"createerror"}})", 200, {}, ""},
      {"result without data counts as data", R"({"result":{"message":"ok","code":200}})", 200, {App{}}, ""},
      {"null is an empty envelope", "null", 200, {App{}}, ""},
      {"envelope of the wrong type", R"({"data":[]})", 200, {}, "error in parsing json object into Message: "},
      {"a scalar in the stream", R"({"data":{}} 7)", 200, {}, "error in parsing json object into Message: "},
      {"cut off inside a value", R"({"data":)" + key + "}\n" + R"({"data":{"key":)", 200, {},
       "error in parsing json object into Message: "},
      {"garbage after a value", R"({"data":{}} }")", 200, {}, "error in parsing json object into Message: "},
  };
  for (const auto& c : cases) {
    Response resp = Reply(c.body, c.status);
    auto got = parseStreamingResponse<App>(resp);
    // The first record alone (ShowApp's decoder): the same error, else the front of the list.
    Response again = Reply(c.body, c.status);
    // Declared inside the loop because parseFirstRecord needs a fresh record: the array form
    // decodes into it directly, and fields left from the previous row would survive.
    App first;
    auto found = internal::parseFirstRecord(again, first);
    // Success is mapped to the empty string on both sides, so one decoder failing where the other
    // succeeds shows up as a difference too.
    EXPECT_EQ(found ? std::string() : found.error().Message(), got ? std::string() : got.error().Message()) << c.name;
    if (got && found) {
      // False means a reply without records, such as "[]" or a body of blanks, and is not an
      // error.
      EXPECT_EQ(*found, !got->empty()) << c.name;
      if (*found) {
        EXPECT_EQ(first, got->front()) << c.name;
      }
    }
    // V1 does not look at the body form, so arrays are left out. So is the empty body, whose
    // refusal comes from readReplyBody, a step V1 does not go through.
    if (!c.body.empty() && c.body.front() != '[') {
      // The decoder's own path must agree with the envelopes that V1 gives.
      auto v1 = parseStreamingResponseV1<App>(c.status, c.body);
      // V1 can report trouble in two places: a decoding failure in the Result itself, and a
      // refusal by status or marker word in the Error() of the envelopes it returned.
      const std::string v1Err = !v1 ? v1.error().Message() : v1->Error().Message();
      EXPECT_EQ(got ? std::string() : got.error().Message(), v1Err) << c.name;
      if (got && v1) {
        EXPECT_EQ(*got, v1->GetData()) << c.name;
      }
    }
    if (c.wantErr.empty()) {
      // ASSERT leaves the whole test function, so rows after the first failing one are not run;
      // the name in the output tells which row it was.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    const std::string text = got.error().Message();
    if (c.wantErr.ends_with(": ")) {
      EXPECT_THAT(text, StartsWith(c.wantErr)) << c.name;
      // The prefix check alone would accept an error that ends right after ": " with no reason
      // given.
      EXPECT_GT(text.size(), c.wantErr.size()) << c.name << ": the decoder's description is missing";
    } else {
      EXPECT_EQ(text, c.wantErr) << c.name;
    }
  }
}

// Covers the two kinds of failure a caller can tell apart: an APIError for a change the controller
// refused, and a plain wrapped error when the body could not be read.
TEST(ParseStreamingResponse, FailuresCarryAPIErrorOrTheReadError) {
  Response refused = Reply(R"({"data":{"message":"DeleteError"}})", 202);
  auto got = parseStreamingResponse<AppInstance>(refused);
  ASSERT_FALSE(got.has_value());
  const APIError* api = As<APIError>(got.error());
  ASSERT_NE(api, nullptr);
  // The envelope has no result message, so the HTTP status 202 stays. The call fails because of
  // the marker word, although 202 by itself counts as success.
  EXPECT_EQ(api->StatusCode, 202);
  // This error is built from the envelopes' messages; the raw body text is not attached, unlike in
  // the error that handleErrorResponse makes.
  EXPECT_TRUE(api->Body.empty());

  Response cut;
  cut.StatusCode = 200;
  // The bytes before the failure are also incomplete JSON. The read error is the one expected,
  // because readReplyBody returns on it before the form is chosen or anything is parsed.
  cut.body = std::make_unique<FailingBody>("[{\"key\":");
  auto read = parseStreamingResponse<AppInstance>(cut);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "failed to read response body: connection reset by peer");
}

// Shows what V1 keeps that parseStreamingResponse does not return: the envelopes that carry
// messages and the separate marker errors.
TEST(ParseStreamingResponseV1, OneErrorPerMarkerWordAndEnvelopesKept) {
  auto got = parseStreamingResponseV1<App>(
      200, R"({"data":{"message":"DeleteError after UpdateError and CreateError"}} {"data":{"key":{"organization":"o"}}})");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->StatusCode, 200);
  // The order follows kMarkerWords, not the message: DeleteError stands first in the text but
  // comes out as Errors[2]. A word repeated in one message would still add one error, since the
  // rule asks whether it occurs.
  ASSERT_EQ(got->Errors.size(), 3U);
  EXPECT_EQ(got->Errors[0].Message(), "server responded with: CreateError");
  EXPECT_EQ(got->Errors[1].Message(), "server responded with: UpdateError");
  EXPECT_EQ(got->Errors[2].Message(), "server responded with: DeleteError");
  // Both envelopes are kept, the one with the message included; it is GetData that leaves it out,
  // which gives one record below.
  ASSERT_EQ(got->Responses.size(), 2U);
  EXPECT_TRUE(got->Responses[0].IsMessage());
  EXPECT_TRUE(got->Responses[1].HasData());
  // The status is still 200, so the marker errors alone make the outcome a failure.
  EXPECT_FALSE(got->IsSuccessful());
  EXPECT_THAT(got->GetMessages(), ElementsAre("DeleteError after UpdateError and CreateError"));
  EXPECT_EQ(got->GetData().size(), 1U);
}

// The second envelope gives just an organization. Were an envelope or record slot reused without
// clearing, "a" and "Ready" from the first would show up in the second record.
TEST(ParseStreamingResponse, EachEnvelopeStartsEmpty) {
  Response resp = Reply(R"({"data":{"key":{"organization":"o","name":"a"},"state":"Ready"}} {"data":{"key":{"organization":"p"}}})");
  auto got = parseStreamingResponse<AppInstance>(resp);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 2U);
  EXPECT_EQ((*got)[1].Key.Organization, "p");
  EXPECT_EQ((*got)[1].Key.Name, "");
  EXPECT_EQ((*got)[1].State, "");
}

// Replies of many batches of the stream parser, records of uneven sizes: both
// body forms give the records, the stream as V1's envelopes give them, and a
// value cut off at the end fails as it does value by value.
TEST(ParseStreamingResponse, LargeRepliesAgreeAcrossForms) {
  std::vector<AppInstance> records;
  std::string stream;
  // The lengths and contents vary so that records do not line up with the parser's batches. Every
  // fifth state has quotes that Marshal must escape and the decoder must restore, and the URL runs
  // from 0 to 108 characters (12 * 9).
  for (int i = 0; i < 20000; ++i) {
    AppInstance a;
    a.Key.Organization = "org";
    a.Key.Name = "instance-" + std::to_string(i);
    a.State = i % 5 == 0 ? "Creating \"soon\"" : "Ready";
    a.IngressURL = std::string(static_cast<std::size_t>(i % 13) * 9, 'u');
    a.CloudletLoc.Latitude = i * 0.001;
    tolvane::Response<AppInstance> envelope;
    // A result code without a message leaves the reply's status alone, so this adds a result part
    // to each envelope without affecting the outcome.
    envelope.Result.Code = 200;
    // Copied, not moved, because the same record goes into records at the end of the loop body.
    envelope.Data = a;
    auto text = internal::json::Marshal(envelope);
    ASSERT_TRUE(text);
    // Even records are followed by a newline and odd ones directly by the next object, so both
    // kinds of boundary occur throughout the stream.
    stream += *text + (i % 2 == 0 ? "\n" : "");
    records.push_back(std::move(a));
  }
  auto array = internal::json::Marshal(records);
  ASSERT_TRUE(array);

  Response fromStream = Reply(stream);
  auto got = parseStreamingResponse<AppInstance>(fromStream);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Comparing inside EXPECT_TRUE makes a mismatch print a plain false instead of the records'
  // contents.
  EXPECT_TRUE(*got == records);
  Response fromArray = Reply(*array);
  got = parseStreamingResponse<AppInstance>(fromArray);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(*got == records);
  auto v1 = parseStreamingResponseV1<AppInstance>(200, stream);
  ASSERT_TRUE(v1.has_value()) << v1.error().Message();
  EXPECT_TRUE(v1->GetData() == records);

  // The last complete envelope has index 19999, which is odd, so the cut-off value follows its
  // closing brace with no separator.
  const std::string cut = stream + R"({"data":{"key":{"organization":)";
  Response fromCut = Reply(cut);
  got = parseStreamingResponse<AppInstance>(fromCut);
  // One bad value at the end loses the whole list: the 20000 records decoded before it are not
  // returned.
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), StartsWith("error in parsing json object into Message: json: invalid JSON: "));
  v1 = parseStreamingResponseV1<AppInstance>(200, cut);
  ASSERT_FALSE(v1.has_value());
  // The two decoders share decodeEnvelopesFrom for what the batched walk leaves, and both wrap its
  // error in the same words.
  EXPECT_EQ(v1.error().Message(), got.error().Message());
}

// Room for records follows the records read, never the bytes left: a few
// records padded with blanks (which an estimate from the bytes left took for
// millions of records to come) get room for a few, in every form and in a
// nested list.
TEST(ParseStreamingResponse, RoomFollowsTheRecordsReadNotTheBytes) {
  // 4 MiB, or 4194304 blanks: enough that room reserved from the body's size would far exceed the
  // bound of 100 checked below.
  const std::string blanks(std::size_t{4} << 20, ' ');
  const std::string six = "{},{},{},{},{},{}";
  const std::string sixEnvelopes = R"({"data":{}}{"data":{}}{"data":{}} {"data":{}}{"data":{}}{"data":{}})";
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"array, blanks after it", "[" + six + "]" + blanks},
      {"array, blanks inside it", "[" + six + blanks + "]"},
      {"stream of empty envelopes, blanks after it", "{}{}{}{}{}{}" + blanks},
      {"stream of data envelopes, blanks between them", sixEnvelopes + blanks + sixEnvelopes},
  };
  for (const auto& c : cases) {
    Response resp = Reply(c.body);
    auto got = parseStreamingResponse<App>(resp);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    // A lower bound, because the rows differ: the last one puts six envelopes on each side of the
    // blanks and gives 12 records, the others give 6.
    EXPECT_GE(got->size(), 6U) << c.name;
    // The bytes left made room for about a million.
    EXPECT_LE(got->capacity(), 100U) << c.name;
  }
  // A nested list: its room too follows its records.
  Response nested = Reply(R"([{"required_outbound_connections":[)" + six + blanks + "]}]");
  auto got = parseStreamingResponse<App>(nested);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 1U);
  // The list is optional, and the checks after this dereference it, so its absence has to end the
  // test here.
  ASSERT_TRUE(got->front().RequiredOutboundConnections.has_value());
  EXPECT_EQ(got->front().RequiredOutboundConnections->size(), 6U);
  EXPECT_LE(got->front().RequiredOutboundConnections->capacity(), 100U);
}

// The budget of records: every record counts, in either form, the records
// nested in a record's list and the envelopes that carry a message
// included; a record read a second time (a repaired text, a value the
// batched walk left) counts once; 0 means no limit.
TEST(ParseStreamingResponse, BudgetOfRecords) {
  const std::string over3 = "response holds more than 3 records (HTTPClient::MaxRecordsPerResponse)";
  // The byte 0xE9 sits in an ordinary literal of its own because a raw string does not process
  // escapes. Alone it is not valid UTF-8, which sends the text through the reader's repair.
  const std::string latin1 = std::string(R"({"key":{"name":"caf)") + "\xe9" + R"("}})";
  struct Case {
    const char* name;
    std::string body;
    std::size_t maxRecords;
    // Counts the records of the returned list, not what the budget was charged.
    std::size_t want;     // records, when wantErr is empty
    std::string wantErr;  // exact
  };
  // Nested records are charged along with their owner: one App with three connections makes 4 and
  // fails at a limit of 3, while one with two makes 3 and passes, giving a single record. In
  // "{}{}{} null" the objects and the null are decoded on different paths that share one budget,
  // so the null is the fourth.
  const std::vector<Case> cases = {
      {"array at the limit", "[{},{},{}]", 3, 3, ""},
      {"array beyond it", "[{},{},{},{}]", 3, 0, over3},
      {"no limit", "[{},{},{},{}]", 0, 4, ""},
      {"stream at the limit", "{}{}{}", 3, 3, ""},
      {"stream beyond it", "{} {} {} {}", 3, 0, over3},
      {"stream beyond it in values the batched walk leaves", "{}{}{} null", 3, 0, over3},
      {"nested records count", R"([{"required_outbound_connections":[{},{},{}]}])", 3, 0, over3},
      {"nested records at the limit", R"({"data":{"required_outbound_connections":[{},{}]}})", 3, 1, ""},
      {"messages count", R"({"data":{"message":"a"}}{"data":{"message":"b"}}{}{})", 3, 0, over3},
      {"a repaired array counts once", "[{}," + latin1 + ",{}]", 3, 3, ""},
      {"a value read again counts once", R"({"data":{}}{"data":)" + latin1 + R"(}{"data":{}})", 3, 3, ""},
  };
  for (const auto& c : cases) {
    Response resp = Reply(c.body);
    auto got = parseStreamingResponse<App>(resp, c.maxRecords);
    Response again = Reply(c.body);
    // The limit covers the whole reply even when one record is wanted, so "[{},{},{},{}]" must
    // fail here as well at a limit of 3.
    App first;
    auto found = internal::parseFirstRecord(again, first, c.maxRecords);
    EXPECT_EQ(found ? std::string() : found.error().Message(), got ? std::string() : got.error().Message()) << c.name;
    // Reading the first byte is allowed without a check because no row has an empty body.
    if (c.body.front() != '[') {
      auto v1 = parseStreamingResponseV1<App>(200, c.body, c.maxRecords);
      // Compares decoding errors without asking V1's Error(): the rows that decode carry no
      // message or result that could make the outcome a refusal.
      EXPECT_EQ(v1 ? std::string() : v1.error().Message(), got ? std::string() : got.error().Message()) << c.name;
    }
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->size(), c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.wantErr) << c.name;
    }
  }
}

// Builds both the expected cloudlets and the contents that a destination holds before a call.
Cloudlet CloudletNamed(std::string org, std::string name) {
  Cloudlet c;
  c.Key.Organization = std::move(org);
  c.Key.Name = std::move(name);
  return c;
}

// Runs the cloudlet stream against a destination that is already filled, so that replacing it on
// success and leaving it alone on failure can both be seen.
TEST(ParseStreamingCloudletResponse, StreamOfEnvelopes) {
  const std::vector<Cloudlet> sentinel = {CloudletNamed("keep", "me")};
  struct Case {
    const char* name;
    std::string body;
    std::vector<Cloudlet> want;
    std::string wantErr;  // exact, or a prefix when it ends in ": "
  };
  // These rules differ from those of parseStreamingResponse. An empty body is an empty list, not
  // an error. The result part is ignored, so a 404 with a message still yields a default Cloudlet.
  // A single data message fails the call: in the third row the cloudlets "a" and "c" are discarded
  // although both decoded.
  const std::vector<Case> cases = {
      {"empty body", "", {}, ""},
      {"two cloudlets", R"({"data":{"key":{"organization":"op","name":"a"}}}{"data":{"key":{"organization":"op","name":"b"}}})",
       {CloudletNamed("op", "a"), CloudletNamed("op", "b")}, ""},
      {"a message fails with the HTTP status",
       R"({"data":{"key":{"name":"a"}}} {"data":{"message":"boom"}} {"data":{"key":{"name":"c"}}})", {},
       R"(API error: {"status_code":200,"messages":["boom"]})"},
      {"result part is not consulted", R"({"result":{"message":"gone","code":404}})", {Cloudlet{}}, ""},
      {"third value malformed", R"({"data":{}} {"data":{}} {"data":})", {}, "failed to decode JSON line: "},
  };
  for (const auto& c : cases) {
    Response resp = Reply(c.body);
    // A new copy for each row, so that a result from the row before cannot pass for this one's.
    std::vector<Cloudlet> result = sentinel;
    Error err = parseStreamingCloudletResponse(resp, result);
    if (c.wantErr.empty()) {
      ASSERT_FALSE(err) << c.name << ": " << err.Message();
      // The sentinel must be gone: the list is replaced, not appended to, even when the reply
      // holds no cloudlets.
      EXPECT_EQ(result, c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(result, sentinel) << c.name << ": the destination must stay untouched";
    if (c.wantErr.ends_with(": ")) {
      EXPECT_THAT(err.Message(), StartsWith(c.wantErr)) << c.name;
    } else {
      EXPECT_EQ(err.Message(), c.wantErr) << c.name;
    }
  }
}

TEST(ParseStreamingCloudletResponse, BudgetOfRecords) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t maxRecords;
    std::string wantErr;  // exact; empty: the cloudlets decode
  };
  const std::string over = "response holds more than 2 records (HTTPClient::MaxRecordsPerResponse)";
  // In the row of messages the third envelope passes the limit of 2. The limit's error is returned
  // before the collected messages are looked at, so no APIError for "a" and "b" appears.
  const std::vector<Case> cases = {
      {"at the limit", R"({"data":{}}{"data":{}})", 2, ""},
      {"beyond it", R"({"data":{}}{"data":{}}{"data":{}})", 2, over},
      {"beyond it in values the batched walk leaves", R"({"data":{}}{"data":{}} null)", 2, over},
      {"messages count", R"({"data":{"message":"a"}}{"data":{"message":"b"}}{"data":{}})", 2, over},
      {"no limit", R"({"data":{}}{"data":{}}{"data":{}})", 0, ""},
  };
  for (const auto& c : cases) {
    Response resp = Reply(c.body);
    std::vector<Cloudlet> result;
    Error err = parseStreamingCloudletResponse(resp, result, c.maxRecords);
    // The message of an empty Error is the empty string, so this one comparison covers rows that
    // succeed and rows that fail.
    EXPECT_EQ(err.Message(), c.wantErr) << c.name;
  }
}

TEST(ParseStreamingCloudletResponse, ArrayFailsWithTheReadersOwnError) {
  // The array is one whole value to the line reader; it is the envelope fill that fails.
  Response resp = Reply(R"([{"data":{}}])");
  std::vector<Cloudlet> result = {CloudletNamed("keep", "me")};
  Error err = parseStreamingCloudletResponse(resp, result);
  ASSERT_TRUE(err);
  // A value that is complete JSON but does not fit an envelope returns the reader's error as it
  // is; the "failed to decode JSON line" wording belongs to values that could not be scanned.
  EXPECT_THAT(err.Message(), ::testing::Not(HasSubstr("failed to decode JSON line")));
  EXPECT_EQ(result.size(), 1U);
}

// A destination of the wrong type compiles and is refused at run time, after the stream has been
// read. A message in the stream is therefore reported first, whatever the destination.
TEST(ParseStreamingCloudletResponse, APIErrorCarriesHTTPStatusAndMessagesComeBeforeTheTypeCheck) {
  Response withMessage = Reply(R"({"data":{"message":"CreateError"}}{"data":{"message":"again"}})", 201);
  std::vector<App> wrong;
  Error err = parseStreamingCloudletResponse(withMessage, wrong);
  const APIError* api = As<APIError>(err);
  ASSERT_NE(api, nullptr) << err.Message();
  // The HTTP status, since no result code is consulted for cloudlets. The marker word in the first
  // message has no special meaning here either; having a message is enough.
  EXPECT_EQ(api->StatusCode, 201);
  EXPECT_THAT(api->Messages, ElementsAre("CreateError", "again"));

  Response clean = Reply(R"({"data":{}})");
  err = parseStreamingCloudletResponse(clean, wrong);
  // The compiler spells the name (g++ adds the default allocator).
  EXPECT_THAT(err.Message(), StartsWith("unsupported result type: std::vector<tolvane::"));
  EXPECT_THAT(err.Message(), HasSubstr("App"));
  // Even with exactly one cloudlet in the reply a lone Cloudlet is refused, because the type test
  // accepts std::vector<Cloudlet> and nothing else.
  Cloudlet single;
  Response clean2 = Reply(R"({"data":{}})");
  // The pattern has to match the entire text, so TypeName must have cut off whatever the compiler
  // prints after the type.
  EXPECT_THAT(parseStreamingCloudletResponse(clean2, single).Message(),
              ::testing::MatchesRegex("unsupported result type: tolvane::(v2::)?Cloudlet"));

  // With a null body nothing is read and the list is empty, which still counts as success and
  // clears the default cloudlet already in none.
  Response noBody;
  noBody.StatusCode = 200;
  std::vector<Cloudlet> none = {Cloudlet{}};
  EXPECT_FALSE(parseStreamingCloudletResponse(noBody, none));
  EXPECT_TRUE(none.empty());
}

TEST(ParseDirectJSONResponse, FirstValueOnly) {
  struct Case {
    const char* name;
    // A function that makes the body, because the vector copies its rows from the initializer list
    // and a Case holding a unique_ptr could not be copied.
    std::function<std::unique_ptr<Body>()> body;
    std::string wantRegion;  // when wantErr is empty
    std::string wantErr;     // prefix
  };
  // The two rows with a read failure differ in when it strikes. After a complete value the call
  // succeeds and the failure is dropped; inside the value, the read error is reported and not the
  // cut-off JSON, because decodeFirstJSONValue checks it first. In the second row the trailing
  // "}{" would be malformed, but the scan has stopped by then.
  const std::vector<Case> cases = {
      {"empty object", [] { return std::make_unique<StringBody>("{}"); }, "", ""},
      {"second value ignored", [] { return std::make_unique<StringBody>(R"({"region":"EU"} {"region":"US"} }{)"); },
       "EU", ""},
      {"complete value before a read failure", [] { return std::make_unique<FailingBody>(R"({"region":"EU"})"); }, "EU",
       ""},
      {"empty body", [] { return std::make_unique<StringBody>(""); }, "", "failed to decode JSON response: "},
      {"blank body", [] { return std::make_unique<StringBody>(" \n"); }, "", "failed to decode JSON response: "},
      {"no body", [] { return nullptr; }, "", "failed to decode JSON response: "},
      {"cut off", [] { return std::make_unique<StringBody>(R"({"region":)"); }, "", "failed to decode JSON response: "},
      {"read failure inside the value", [] { return std::make_unique<FailingBody>(R"({"region":)"); }, "",
       "failed to decode JSON response: connection reset by peer"},
      {"wrong type", [] { return std::make_unique<StringBody>(R"({"region":1})"); }, "",
       "failed to decode JSON response: "},
      {"not an object", [] { return std::make_unique<StringBody>("[]"); }, "", "failed to decode JSON response: "},
  };
  for (const auto& c : cases) {
    Response resp;
    resp.StatusCode = 200;
    resp.body = c.body();
    CloudletResourceUsage result;
    // Set beforehand to tell the outcomes apart: "{}" must clear it, since a fresh object replaces
    // the whole result, and a failure must leave it.
    result.Region = "untouched";
    Error err = parseDirectJSONResponse(resp, result);
    if (c.wantErr.empty()) {
      ASSERT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(result.Region, c.wantRegion) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_THAT(err.Message(), StartsWith(c.wantErr)) << c.name;
      // Blank and missing bodies must give a reason after the prefix as well; for them
      // decodeFirstJSONValue hands the empty view to the reader to obtain one.
      EXPECT_GT(err.Message().size(), std::string("failed to decode JSON response: ").size()) << c.name;
      EXPECT_EQ(result.Region, "untouched") << c.name;
    }
  }
}

}  // namespace
}  // namespace tolvane
