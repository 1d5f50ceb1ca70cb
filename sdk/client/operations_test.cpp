// The twelve controller operations against a real loopback server: their
// paths and bodies, their status tables, their texts and their log lines.

#include "testing/capture.hpp"
#include "testing/matchers.hpp"
#include "testing/scripted_server.hpp"
#include "tolvane/v2/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using testing::CaptureLogger;
using testing::Reply;
using testing::ScriptedServer;

const AppKey kAppKey{.Organization = "org1", .Name = "app1", .Version = "1.0.0"};
const AppInstanceKey kInstKey{.Organization = "org1", .Name = "inst1",
                              .CloudletKey = {.Organization = "op1", .Name = "site1"}};
const CloudletKey kCloudletKey{.Organization = "op1", .Name = "site1"};

class OperationsTest : public ::testing::Test {
 protected:
  OperationsTest() {
    RetryOptions noRetries = DefaultRetryOptions();
    noRetries.MaxRetries = 0;
    client_ = NewClient(server_.BaseURL() + "/", WithLogger(log_), WithRetryOptions(noRetries));
  }

  // The lines of the operations themselves, without the transport's blocks.
  std::vector<std::string> OperationLines() const {
    std::vector<std::string> out;
    for (const auto& m : log_->Messages()) {
      if (m.find(": ") != std::string::npos && m.find("===") == std::string::npos &&
          m.find("POST ") != 0 && m.find("Request Body") != 0) {
        out.push_back(m);
      }
    }
    return out;
  }

  ScriptedServer server_;
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<Client> client_;
  Context ctx_ = Background();
};

// One row: a call, the answer it gets, and the error text and log line it must give.
struct Case {
  const char* name;
  const char* path;
  testing::Answer answer;
  std::function<Error(const Client&, const Context&)> call;
  std::string wantError;  // "" = success; "{url}" stands for the request's URL
  std::string wantLog;    // "" = no operation line
  bool notFound = false;  // the error's chain holds ErrResourceNotFound
};

template <typename T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

const std::string kApp = R"({"key":{"organization":"org1","name":"app1","version":"1.0.0"},"deployment":"kubernetes"})";
const std::string kInst = R"({"key":{"organization":"org1","name":"inst1"},"state":"Ready"})";

std::vector<Case> Cases() {
  auto createApp = [](const Client& c, const Context& ctx) {
    NewAppInput in;
    in.Region = "EU";
    in.App.Key = kAppKey;
    return c.CreateApp(ctx, in);
  };
  auto showApp = [](const Client& c, const Context& ctx) { return errorOf(c.ShowApp(ctx, kAppKey, "EU")); };
  auto showApps = [](const Client& c, const Context& ctx) { return errorOf(c.ShowApps(ctx, kAppKey, "EU")); };
  auto deleteApp = [](const Client& c, const Context& ctx) { return c.DeleteApp(ctx, kAppKey, "EU"); };
  auto createInst = [](const Client& c, const Context& ctx) {
    NewAppInstanceInput in;
    in.Region = "EU";
    in.AppInst.Key = kInstKey;
    return c.CreateAppInstance(ctx, in);
  };
  auto showInst = [](const Client& c, const Context& ctx) {
    return errorOf(c.ShowAppInstance(ctx, kInstKey, AppKey{}, "EU"));
  };
  auto showInsts = [](const Client& c, const Context& ctx) {
    return errorOf(c.ShowAppInstances(ctx, kInstKey, AppKey{}, "EU"));
  };
  auto refresh = [](const Client& c, const Context& ctx) { return c.RefreshAppInstance(ctx, kInstKey, "EU"); };
  auto deleteInst = [](const Client& c, const Context& ctx) { return c.DeleteAppInstance(ctx, kInstKey, "EU"); };
  auto cloudlets = [](const Client& c, const Context& ctx) { return errorOf(c.ShowCloudlets(ctx, kCloudletKey, "EU")); };
  auto manifest = [](const Client& c, const Context& ctx) {
    return errorOf(c.GetCloudletManifest(ctx, kCloudletKey, "EU"));
  };
  auto usage = [](const Client& c, const Context& ctx) {
    return errorOf(c.GetCloudletResourceUsage(ctx, kCloudletKey, "EU"));
  };
  const std::string created = "CreateApp: org1/app1 version 1.0.0 created successfully";
  return {
      {"CreateApp ignores a non-JSON body", "/api/v1/auth/ctrl/CreateApp", Reply(200, "not json"), createApp, "", created},
      {"CreateApp 404 is an API error", "/api/v1/auth/ctrl/CreateApp", Reply(404, R"({"message":"x"})"), createApp,
       R"(API error: {"status_code":404,"messages":["CreateApp failed with status 404","{\"message\":\"x\"}"]})", ""},
      {"ShowApp 404", "/api/v1/auth/ctrl/ShowApp", Reply(404), showApp,
       "app org1/app1 version 1.0.0 in region EU: resource not found", "", true},
      {"ShowApp empty array", "/api/v1/auth/ctrl/ShowApp", Reply(200, "[]"), showApp,
       "app org1/app1 version 1.0.0 in region EU: resource not found", "", true},
      {"ShowApp stream without records", "/api/v1/auth/ctrl/ShowApp", Reply(200, R"({"data":{"message":"Busy"}})"),
       showApp, "app org1/app1 version 1.0.0 in region EU: resource not found", "", true},
      {"ShowApp empty body is malformed", "/api/v1/auth/ctrl/ShowApp", Reply(200, ""), showApp,
       "ShowApp failed to parse response: failed to parse streaming response: malformatted response body", ""},
      {"ShowApp 403", "/api/v1/auth/ctrl/ShowApp", Reply(403, ""), showApp,
       R"(API error: {"status_code":403,"messages":["ShowApp failed with status 403",""]})", ""},
      {"ShowApps 404 is an empty list", "/api/v1/auth/ctrl/ShowApp", Reply(404), showApps, "", ""},
      {"ShowApps empty array", "/api/v1/auth/ctrl/ShowApp", Reply(200, "[]"), showApps, "",
       "ShowApps: found 0 apps matching criteria"},
      {"ShowApps stream error", "/api/v1/auth/ctrl/ShowApp",
       Reply(200, R"({"result":{"message":"app not found","code":404}})"), showApps,
       R"(ShowApps failed to parse response: API error: {"status_code":404,"messages":["app not found"]})", ""},
      {"DeleteApp 404 is success", "/api/v1/auth/ctrl/DeleteApp", Reply(404), deleteApp, "",
       "DeleteApp: org1/app1 version 1.0.0 deleted successfully"},
      {"CreateAppInstance marker word", "/api/v1/auth/ctrl/CreateAppInst",
       Reply(200, R"({"data":{"message":"Creating"}}
{"data":{"message":"CreateError: no capacity"}})"),
       createInst,
       R"(CreateAppInstance failed to parse response: API error: {"status_code":200,"messages":["Creating","CreateError: no capacity"]})",
       ""},
      {"CreateAppInstance empty body", "/api/v1/auth/ctrl/CreateAppInst", Reply(200, ""), createInst,
       "CreateAppInstance failed to parse response: failed to parse streaming response: malformatted response body", ""},
      {"CreateAppInstance array", "/api/v1/auth/ctrl/CreateAppInst", Reply(200, "[" + kInst + "]"), createInst, "",
       "CreateAppInstance: org1/inst1 created successfully"},
      {"CreateAppInstance 404 is an API error", "/api/v1/auth/ctrl/CreateAppInst", Reply(404, ""), createInst,
       R"(API error: {"status_code":404,"messages":["CreateAppInstance failed with status 404",""]})", ""},
      {"ShowAppInstance 404 names no region", "/api/v1/auth/ctrl/ShowAppInst", Reply(404), showInst,
       "app instance org1/inst1: resource not found", "", true},
      {"ShowAppInstance no record names the region", "/api/v1/auth/ctrl/ShowAppInst", Reply(200, "[]"), showInst,
       "app instance org1/inst1 in region EU: resource not found", "", true},
      {"ShowAppInstances 404 is an empty list", "/api/v1/auth/ctrl/ShowAppInst", Reply(404), showInsts, "", ""},
      {"ShowAppInstances empty array", "/api/v1/auth/ctrl/ShowAppInst", Reply(200, "[]"), showInsts, "",
       "ShowAppInstances: found 0 app instances matching criteria"},
      {"RefreshAppInstance 404 is an API error", "/api/v1/auth/ctrl/RefreshAppInst", Reply(404, "gone"), refresh,
       R"(API error: {"status_code":404,"messages":["RefreshAppInstance failed with status 404","gone"]})", ""},
      {"RefreshAppInstance ignores its body", "/api/v1/auth/ctrl/RefreshAppInst", Reply(200, "{{{"), refresh, "",
       "RefreshAppInstance: org1/inst1 refreshed successfully"},
      {"DeleteAppInstance 404 is success", "/api/v1/auth/ctrl/DeleteAppInst", Reply(404), deleteInst, "",
       "DeleteAppInstance: org1/inst1 deleted successfully"},
      {"ShowCloudlets 404 is an empty list", "/api/v1/auth/ctrl/ShowCloudlet", Reply(404), cloudlets, "", ""},
      {"ShowCloudlets empty body", "/api/v1/auth/ctrl/ShowCloudlet", Reply(200, ""), cloudlets, "",
       "ShowCloudlets: found 0 cloudlets matching criteria"},
      {"ShowCloudlets message in the stream", "/api/v1/auth/ctrl/ShowCloudlet",
       Reply(200, R"({"data":{"key":{"name":"a"}}}
{"data":{"message":"boom"}}
{"data":{"key":{"name":"b"}}})"),
       cloudlets, R"(ShowCloudlets failed to parse response: API error: {"status_code":200,"messages":["boom"]})", ""},
      {"GetCloudletManifest 404", "/api/v1/auth/ctrl/GetCloudletManifest", Reply(404), manifest,
       "cloudlet manifest op1/site1 in region EU: resource not found", "", true},
      {"GetCloudletManifest empty object", "/api/v1/auth/ctrl/GetCloudletManifest", Reply(200, "{}"), manifest, "",
       "GetCloudletManifest: retrieved manifest for op1/site1"},
      {"GetCloudletResourceUsage 404", "/api/v1/auth/ctrl/GetCloudletResourceUsage", Reply(404), usage,
       "cloudlet resource usage op1/site1 in region EU: resource not found", "", true},
      {"GetCloudletResourceUsage 500 after no retries", "/api/v1/auth/ctrl/GetCloudletResourceUsage", Reply(500),
       usage, "GetCloudletResourceUsage failed: HTTP request failed: POST {url} giving up after 1 attempt(s)", ""},
  };
}

TEST_F(OperationsTest, StatusTables) {
  for (Case c : Cases()) {
    SCOPED_TRACE(c.name);
    if (auto at = c.wantError.find("{url}"); at != std::string::npos) c.wantError.replace(at, 5, server_.URL(c.path));
    server_.Script(c.path, {c.answer});
    log_->Clear();
    Error err = c.call(*client_, ctx_);
    if (c.wantError.empty()) {
      EXPECT_THAT(err, testing::IsOk());
    } else {
      EXPECT_THAT(err, testing::HasMessage(c.wantError));
      EXPECT_EQ(IsNotFound(err), c.notFound);
    }
    auto lines = OperationLines();
    if (c.wantLog.empty()) {
      EXPECT_THAT(lines, ::testing::IsEmpty());
    } else {
      EXPECT_THAT(lines, ::testing::ElementsAre(c.wantLog));
    }
  }
}

TEST_F(OperationsTest, RequestsGoToTheirPathsWithTheirBodies) {
  server_.SetDefault([](const testing::RecordedRequest&) { return Reply(200, "[]"); });
  NewAppInput app;
  app.Region = "EU";
  app.App.Key = kAppKey;
  ASSERT_THAT(client_->CreateApp(ctx_, app), testing::IsOk());
  (void)client_->ShowApps(ctx_, AppKey{.Organization = "org1"}, "EU");
  ASSERT_THAT(client_->DeleteApp(ctx_, kAppKey, "EU"), testing::IsOk());
  (void)client_->ShowAppInstance(ctx_, kInstKey, AppKey{}, "EU");
  ASSERT_THAT(client_->RefreshAppInstance(ctx_, kInstKey, "EU"), testing::IsOk());
  ASSERT_THAT(client_->DeleteAppInstance(ctx_, kInstKey, "EU"), testing::IsOk());
  (void)client_->ShowCloudlets(ctx_, kCloudletKey, "EU");

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 7u);
  struct Want {
    const char* path;
    const char* body;
  } want[] = {
      {"/api/v1/auth/ctrl/CreateApp",
       R"({"region":"EU","app":{"key":{"organization":"org1","name":"app1","version":"1.0.0"},"defaultFlavor":{"name":""},"serverless_config":{},"required_outbound_connections":null}})"},
      {"/api/v1/auth/ctrl/ShowApp",
       R"({"app":{"key":{"organization":"org1"},"defaultFlavor":{"name":""},"serverless_config":{},"required_outbound_connections":null},"region":"EU"})"},
      {"/api/v1/auth/ctrl/DeleteApp",
       R"({"region":"EU","app":{"key":{"organization":"org1","name":"app1","version":"1.0.0"}}})"},
      {"/api/v1/auth/ctrl/ShowAppInst",
       R"({"appinst":{"key":{"organization":"org1","name":"inst1","cloudlet_key":{"organization":"op1","name":"site1"}},"app_key":{"organization":""},"cloudlet_loc":{"latitude":0,"longitude":0},"flavor":{"name":""}},"region":"EU"})"},
      {"/api/v1/auth/ctrl/RefreshAppInst",
       R"({"appinst":{"key":{"organization":"org1","name":"inst1","cloudlet_key":{"organization":"op1","name":"site1"}},"app_key":{"organization":""},"cloudlet_loc":{"latitude":0,"longitude":0},"flavor":{"name":""}},"region":"EU"})"},
      {"/api/v1/auth/ctrl/DeleteAppInst",
       R"({"region":"EU","appinst":{"key":{"organization":"org1","name":"inst1","cloudlet_key":{"organization":"op1","name":"site1"}}}})"},
      {"/api/v1/auth/ctrl/ShowCloudlet",
       R"({"cloudlet":{"key":{"organization":"op1","name":"site1"},"location":{"latitude":0,"longitude":0},"flavor":{"name":""}},"region":"EU"})"},
  };
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].Method, "POST");
    EXPECT_EQ(reqs[i].Path, want[i].path);  // one "/" between the base URL and the path
    EXPECT_EQ(reqs[i].Body, want[i].body);
  }
}

// The reads that name their objects by key send the filter of a default
// record but for the keys, whatever the keys hold: a part left empty is left
// out or written empty as the record's table says, and text is escaped.
TEST_F(OperationsTest, KeyReadsSendTheFilterOfTheirKeys) {
  server_.SetDefault([](const testing::RecordedRequest&) { return Reply(200, "[]"); });
  const std::string kAppRest = R"(,"defaultFlavor":{"name":""},"serverless_config":{},)"
                               R"("required_outbound_connections":null})";
  const std::string kInstRest = R"(,"cloudlet_loc":{"latitude":0,"longitude":0},"flavor":{"name":""}})";
  const std::string kCloudletRest = R"(,"location":{"latitude":0,"longitude":0},"flavor":{"name":""}})";
  const AppKey odd{.Organization = "a\"b\\c", .Name = "<x&y>\n", .Version = "\xc3\xa9"};
  struct Row {
    const char* name;
    std::function<void(const Client&, const Context&)> call;
    std::string path;
    std::string body;
  } rows[] = {
      {"ShowApp, whole key", [](const Client& c, const Context& ctx) { (void)c.ShowApp(ctx, kAppKey, "EU"); },
       "/api/v1/auth/ctrl/ShowApp",
       R"({"app":{"key":{"organization":"org1","name":"app1","version":"1.0.0"})" + kAppRest + R"(,"region":"EU"})"},
      {"ShowApps, a version but no name",
       [](const Client& c, const Context& ctx) {
         (void)c.ShowApps(ctx, AppKey{.Organization = "org1", .Version = "2.0"}, "US");
       },
       "/api/v1/auth/ctrl/ShowApp",
       R"({"app":{"key":{"organization":"org1","version":"2.0"})" + kAppRest + R"(,"region":"US"})"},
      {"ShowApps, nothing set", [](const Client& c, const Context& ctx) { (void)c.ShowApps(ctx, AppKey{}, ""); },
       "/api/v1/auth/ctrl/ShowApp", R"({"app":{"key":{"organization":""})" + kAppRest + R"(,"region":""})"},
      {"ShowApp, text to escape", [&](const Client& c, const Context& ctx) { (void)c.ShowApp(ctx, odd, "\t"); },
       "/api/v1/auth/ctrl/ShowApp",
       R"({"app":{"key":{"organization":"a\"b\\c","name":"\u003cx\u0026y\u003e\n","version":"é"})" + kAppRest +
           R"(,"region":"\t"})"},
      {"ShowAppInstance, with its app's key",
       [](const Client& c, const Context& ctx) { (void)c.ShowAppInstance(ctx, kInstKey, kAppKey, "EU"); },
       "/api/v1/auth/ctrl/ShowAppInst",
       R"({"appinst":{"key":{"organization":"org1","name":"inst1","cloudlet_key":{"organization":"op1",)"
       R"("name":"site1"}},"app_key":{"organization":"org1","name":"app1","version":"1.0.0"})" +
           kInstRest + R"(,"region":"EU"})"},
      {"ShowAppInstances, nothing set",
       [](const Client& c, const Context& ctx) { (void)c.ShowAppInstances(ctx, AppInstanceKey{}, AppKey{}, "EU"); },
       "/api/v1/auth/ctrl/ShowAppInst",
       R"({"appinst":{"key":{"organization":"","name":"","cloudlet_key":{"organization":"","name":""}},)"
       R"("app_key":{"organization":""})" +
           kInstRest + R"(,"region":"EU"})"},
      {"GetCloudletManifest",
       [](const Client& c, const Context& ctx) { (void)c.GetCloudletManifest(ctx, kCloudletKey, "EU"); },
       "/api/v1/auth/ctrl/GetCloudletManifest",
       R"({"cloudlet":{"key":{"organization":"op1","name":"site1"})" + kCloudletRest + R"(,"region":"EU"})"},
      {"GetCloudletResourceUsage, no name",
       [](const Client& c, const Context& ctx) {
         (void)c.GetCloudletResourceUsage(ctx, CloudletKey{.Organization = "op1"}, "EU");
       },
       "/api/v1/auth/ctrl/GetCloudletResourceUsage",
       R"({"cloudlet":{"key":{"organization":"op1","name":""})" + kCloudletRest + R"(,"region":"EU"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = server_.Requests().size();
    row.call(*client_, ctx_);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().Path, row.path);
    EXPECT_EQ(reqs.back().Body, row.body);
  }
}

TEST_F(OperationsTest, DecodedRecordsComeBackInOrder) {
  server_.Script("/api/v1/auth/ctrl/ShowApp",
                 {Reply(200, "[" + kApp + R"(,{"key":{"organization":"org1","name":"second"}}])")});
  auto app = client_->ShowApp(ctx_, kAppKey, "EU");
  ASSERT_THAT(app, testing::IsOk());
  EXPECT_EQ(app->Key.Name, "app1");  // the first of two
  EXPECT_EQ(app->Deployment, "kubernetes");

  server_.Script("/api/v1/auth/ctrl/GetCloudletResourceUsage",
                 {Reply(200, R"({"usage":{"cpu":2,"mem":"4Gi"}} {"usage":{"cpu":3}})")});
  auto usage = client_->GetCloudletResourceUsage(ctx_, kCloudletKey, "EU");
  ASSERT_THAT(usage, testing::IsOk());
  ASSERT_TRUE(usage->Usage.has_value());
  EXPECT_EQ(usage->Usage->at("cpu"), Value(2.0));  // the second value is ignored
  EXPECT_EQ(usage->Usage->at("mem"), Value(std::string("4Gi")));
}

// A body that trickles in holds a call only briefly: one the operation does
// not use, or one a retry follows, is drained for 200 ms; an error body is
// read for 2 s after the headers, and what came in time is the APIError's.
TEST_F(OperationsTest, TricklingBodiesEndWithinTheirBounds) {
  using namespace std::chrono_literals;
  const auto trickle = [](int status) { return testing::EndlessReply(status, "x", 20ms); };
  NewAppInput in;
  in.Region = "EU";
  in.App.Key = kAppKey;
  struct Row {
    const char* name;
    const char* path;
    testing::Answer answer;
    std::int64_t maxRetries;
    std::function<Error(const Client&)> call;
    std::string wantError;  // a part of it; "" = success
    std::chrono::milliseconds atMost;
  } rows[] = {
      {"400 on CreateApp", "/api/v1/auth/ctrl/CreateApp", trickle(400), 0,
       [&](const Client& c) { return c.CreateApp(ctx_, in); }, R"(["CreateApp failed with status 400","xxxx)", 3s},
      {"503 retried", "/api/v1/auth/ctrl/CreateApp", trickle(503), 1,
       [&](const Client& c) { return c.CreateApp(ctx_, in); }, "giving up after 2 attempt(s)", 3s},
      {"404 on DeleteApp", "/api/v1/auth/ctrl/DeleteApp", trickle(404), 0,
       [&](const Client& c) { return c.DeleteApp(ctx_, kAppKey, "EU"); }, "", 1s},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    server_.Script(row.path, {row.answer});
    auto c = NewClient(server_.BaseURL(), WithRetryOptions(RetryOptions{.MaxRetries = row.maxRetries,
                                                                         .InitialDelay = 1ms}));
    const auto start = std::chrono::steady_clock::now();
    const Error err = row.call(*c);
    EXPECT_LT(std::chrono::steady_clock::now() - start, row.atMost);
    if (row.wantError.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(row.wantError));
    }
  }
}

// A listing's records and the room its result holds for them.
struct Listed {
  std::size_t Size = 0;
  std::size_t Capacity = 0;
};

template <typename T>
Result<Listed> listed(const Result<std::vector<T>>& r) {
  if (!r) return Unexpected(r.error());
  return Listed{r->size(), r->capacity()};
}

// The listings, each with a reply of six empty records.
struct Listing {
  const char* name;
  const char* path;
  std::string sixRecords;
  std::function<Result<Listed>(const Client&, const Context&)> call;
};

std::vector<Listing> Listings() {
  auto apps = [](const Client& c, const Context& ctx) { return listed(c.ShowApps(ctx, kAppKey, "EU")); };
  auto instances = [](const Client& c, const Context& ctx) {
    return listed(c.ShowAppInstances(ctx, kInstKey, AppKey{}, "EU"));
  };
  auto cloudlets = [](const Client& c, const Context& ctx) { return listed(c.ShowCloudlets(ctx, kCloudletKey, "EU")); };
  const std::string array = "[{},{},{},{},{},{}]";
  const std::string envelopes = R"({"data":{}}{"data":{}}{"data":{}}{"data":{}}{"data":{}}{"data":{}})";
  return {
      {"ShowApps", "/api/v1/auth/ctrl/ShowApp", array, apps},
      {"ShowApps", "/api/v1/auth/ctrl/ShowApp", envelopes, apps},
      {"ShowAppInstances", "/api/v1/auth/ctrl/ShowAppInst", array, instances},
      {"ShowAppInstances", "/api/v1/auth/ctrl/ShowAppInst", envelopes, instances},
      {"ShowCloudlets", "/api/v1/auth/ctrl/ShowCloudlet", envelopes, cloudlets},
  };
}

// A reply that holds more records than MaxRecordsPerResponse fails the call
// once, not retried, with an error that names the setting; 0 is no limit.
TEST_F(OperationsTest, ListingsKeepToMaxRecordsPerResponse) {
  for (const Listing& l : Listings()) {
    for (const std::size_t max : {std::size_t{5}, std::size_t{6}, std::size_t{0}}) {
      SCOPED_TRACE(std::string(l.name) + " " + l.sixRecords + " within " + std::to_string(max));
      auto settings = std::make_shared<HTTPClient>();
      settings->MaxRecordsPerResponse = max;
      auto c = NewClient(server_.BaseURL(), WithHTTPClient(settings));  // the default retries
      server_.Script(l.path, {Reply(200, l.sixRecords)});
      server_.ClearRequests();
      auto got = l.call(*c, ctx_);
      EXPECT_EQ(server_.Requests(l.path).size(), 1U);
      if (max == 5) {
        EXPECT_THAT(got, testing::HasMessage(std::string(l.name) +
                                             " failed to parse response: response holds more than 5 records "
                                             "(HTTPClient::MaxRecordsPerResponse)"));
      } else {
        ASSERT_THAT(got, testing::IsOk());
        EXPECT_EQ(got->Size, 6U);
      }
    }
  }
}

// Blanks after a few records are no promise of more: the room the result
// holds follows the records read (an estimate from the bytes left reserved
// for a million records here, and a 200 MB reply of them ended the process).
TEST_F(OperationsTest, RoomForRecordsFollowsTheRecordsNotTheBlanks) {
  const std::string blanks(std::size_t{4} << 20, ' ');
  for (const Listing& l : Listings()) {
    SCOPED_TRACE(std::string(l.name) + " " + l.sixRecords);
    server_.Script(l.path, {Reply(200, l.sixRecords + blanks)});
    auto got = l.call(*client_, ctx_);
    ASSERT_THAT(got, testing::IsOk());
    EXPECT_EQ(got->Size, 6U);
    EXPECT_LE(got->Capacity, 100U);  // the bytes left made room for about a million
  }
}

// CreateAppInstance reads its whole progress stream, however long, so a
// failure the controller reports at its end is never cut off, and a long
// stream of progress is no failure.
TEST_F(OperationsTest, CreateAppInstanceReadsItsWholeProgressStream) {
  std::string progress;
  for (int i = 0; i < 400; ++i) progress += R"({"data":{"message":"Creating"}})" "\n";  // about 12 KiB
  NewAppInstanceInput in;
  in.Region = "EU";
  in.AppInst.Key = kInstKey;
  server_.Script("/api/v1/auth/ctrl/CreateAppInst",
                 {Reply(200, progress + R"({"data":{"message":"CreateError: no capacity"}})"),
                  Reply(200, progress + "{\"data\":" + kInst + "}")});
  const Error failed = client_->CreateAppInstance(ctx_, in);
  ASSERT_TRUE(failed);
  EXPECT_THAT(failed.Message(), HasSubstr("CreateError: no capacity"));
  EXPECT_FALSE(client_->CreateAppInstance(ctx_, in));
}

TEST_F(OperationsTest, TransportFailureIsWrappedAndLogsNothing) {
  testing::RefusedPort refused;
  RetryOptions noRetries = DefaultRetryOptions();
  noRetries.MaxRetries = 0;
  auto c = NewClient(refused.URL(""), WithLogger(log_), WithRetryOptions(noRetries));
  Error err = c->DeleteApp(ctx_, kAppKey, "EU");
  EXPECT_THAT(err, testing::MessageHasSubstr("DeleteApp failed: HTTP request failed: POST "));
  EXPECT_THAT(err.Message(), HasSubstr("giving up after 1 attempt(s): "));
  EXPECT_THAT(OperationLines(), ::testing::IsEmpty());
}

TEST_F(OperationsTest, WithoutLoggerResultsAreTheSame) {
  auto quiet = NewClient(server_.BaseURL());
  server_.Script("/api/v1/auth/ctrl/ShowApp", {Reply(200, "[" + kApp + "]")});
  auto app = quiet->ShowApp(ctx_, kAppKey, "EU");
  ASSERT_THAT(app, testing::IsOk());
  EXPECT_EQ(app->Key, kAppKey);
}

}  // namespace
}  // namespace tolvane
