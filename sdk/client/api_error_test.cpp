// APIError's text, the APIError that handleErrorResponse builds, and the one
// a call keeps when its retries run out on a retryable status.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/decode.hpp"
#include "internal/http/body.hpp"
#include "testing/failing_body.hpp"
#include "testing/matchers.hpp"
#include "testing/scripted_server.hpp"
#include "tolvane/v2/client.hpp"
#include "tolvane/v2/testing/fake_clock.hpp"
#include "tolvane/v2/types.hpp"

namespace tolvane {
namespace {

using tolvane::testing::FailingBody;

using internal::handleErrorResponse;
using internal::http::Body;
using internal::http::Response;
using internal::http::StringBody;
using ::testing::ElementsAre;

struct ErrorCase {
  const char* name;
  const char* operation;
  long status;
  std::function<std::unique_ptr<Body>()> body;
  std::string wantText;
  std::string wantBody;
};

TEST(HandleErrorResponse, BuildsTheAPIError) {
  const std::vector<ErrorCase> cases = {
      {"empty body", "DeleteApp", 403, [] { return std::make_unique<StringBody>(""); },
       R"(API error: {"status_code":403,"messages":["DeleteApp failed with status 403",""]})", ""},
      {"no body at all", "CreateApp", 409, [] { return nullptr; },
       R"(API error: {"status_code":409,"messages":["CreateApp failed with status 409"]})", ""},
      {"JSON body", "CreateApp", 400, [] { return std::make_unique<StringBody>(R"({"message":"bad request"})"); },
       R"(API error: {"status_code":400,"messages":["CreateApp failed with status 400",)"
       R"("{\"message\":\"bad request\"}"]})",
       R"({"message":"bad request"})"},
      {"line break and markup escaped", "ShowApp", 500,
       [] { return std::make_unique<StringBody>("<html>\r\n\t&gt; \xff</html>"); },
       R"(API error: {"status_code":500,"messages":["ShowApp failed with status 500",)"
       R"("\u003chtml\u003e\r\n\t\u0026gt; \ufffd\u003c/html\u003e"]})",
       "<html>\r\n\t&gt; \xff</html>"},
      {"read fails half-way", "ShowCloudlets", 502, [] { return std::make_unique<FailingBody>("upstream down"); },
       R"(API error: {"status_code":502,"messages":["ShowCloudlets failed with status 502","upstream down"]})",
       "upstream down"},
  };
  for (const auto& c : cases) {
    Response resp;
    resp.StatusCode = c.status;
    resp.body = c.body();
    Error err = handleErrorResponse(resp, c.operation);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.wantText) << c.name;
    const APIError* api = As<APIError>(err);
    ASSERT_NE(api, nullptr) << c.name;
    EXPECT_EQ(api->StatusCode, c.status) << c.name;
    EXPECT_EQ(api->Body, c.wantBody) << c.name;
    EXPECT_EQ(api->Code, "") << c.name;
    EXPECT_EQ(api->Error(), c.wantText) << c.name;
  }
}

TEST(HandleErrorResponse, ClosesTheBody) {
  Response resp;
  resp.StatusCode = 404;
  auto body = std::make_unique<FailingBody>("x");
  FailingBody* raw = body.get();
  resp.body = std::move(body);
  Error err = handleErrorResponse(resp, "ShowApp");
  EXPECT_EQ(raw->Closes, 1);
  resp.Close();  // the operation's own close on its way out stays harmless
  EXPECT_THAT(As<APIError>(err)->Messages, ElementsAre("ShowApp failed with status 404", "x"));
}

TEST(APIErrorText, LeavesOutEmptyPartsAndIsFoundThroughWraps) {
  Error bare = NewAPIError(200, {});
  EXPECT_EQ(bare.Message(), R"(API error: {"status_code":200})");

  APIError withCode(418, {"short and stout"}, "raw bytes", "TEAPOT");
  EXPECT_EQ(withCode.Error(), R"(API error: {"status_code":418,"code":"TEAPOT","messages":["short and stout"]})");

  Error wrapped = Wrap("failed to create app", Wrap("CreateApp failed", NewAPIError(503, {"busy"}, "busy")));
  EXPECT_EQ(wrapped.Message(),
            R"(failed to create app: CreateApp failed: API error: {"status_code":503,"messages":["busy"]})");
  const APIError* api = As<APIError>(wrapped);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 503);
  EXPECT_EQ(api->Body, "busy");
  EXPECT_EQ(As<APIError>(NewError("plain")), nullptr);
}

// The text of a give-up stays as it was; the last reply is an APIError in its
// chain, its body cut at 4096 bytes as the transport reads no more of it.
TEST(GiveUpError, KeepsTheLastStatusAndBodyAsAnAPIError) {
  const std::string big(5000, 'x');
  struct Row {
    long status;
    std::string body;
    std::string wantBody;
  };
  for (const Row& row : {Row{503, R"({"message":"maintenance"})", R"({"message":"maintenance"})"},
                         Row{429, big, big.substr(0, 4096)}, Row{500, "", ""}}) {
    SCOPED_TRACE(row.status);
    tolvane::testing::ScriptedServer server;
    server.Script("/api/v1/auth/ctrl/ShowApp", {tolvane::testing::Reply(row.status, row.body)});
    auto client = NewClient(server.BaseURL());
    auto got = client->ShowApp(Background(std::make_shared<tolvane::testing::FakeClock>()), AppKey{}, "EU");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "ShowApp failed: HTTP request failed: POST " +
                                         server.URL("/api/v1/auth/ctrl/ShowApp") + " giving up after 4 attempt(s)");
    const APIError* api = As<APIError>(got.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->StatusCode, row.status);
    EXPECT_EQ(api->Body, row.wantBody);
    EXPECT_THAT(api->Messages,
                ElementsAre("ShowApp failed with status " + std::to_string(row.status), row.wantBody));
  }
}

}  // namespace
}  // namespace tolvane
