// The emulator as a client sees it over loopback HTTP(S): login and tokens,
// apps and instances through their lifecycle in each reply form, readiness,
// bad requests, test hooks, concurrent clients, stopping and the request log.

#include "tolvane/emulator/emulator.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulator/test_http.hpp"
#include "testing/test_certificate.hpp"

namespace tolvane::emulator {
namespace {

using test::HttpReply;
using test::HttpRequest;
using test::Lines;
using ::testing::HasSubstr;
using ::testing::Not;

// The static token that Options() accepts and Post() sends unless told otherwise, so a test that
// starts with Options() reaches the controller paths without logging in. It does not expire with
// login tokens.
constexpr const char* kToken = "test-token";
// Ends in a slash because the operation name is appended to it directly.
constexpr const char* kCtrl = "/api/v1/auth/ctrl/";

// Bodies as the demonstration sends them.
constexpr const char* kCreateApp =
    R"({"region":"EU","app":{"key":{"organization":"kob2","name":"edge-app-demo","version":"1.0.0"},)"
    R"("deployment":"kubernetes","image_type":"ImageTypeDocker","image_path":"https://registry.invalid/library/nginx:latest",)"
    R"("allow_serverless":true,"defaultFlavor":{"name":"EU.small"},"serverless_config":{},)"
    R"("required_outbound_connections":[{"port_range_max":80,"port_range_min":80,"protocol":"tcp","remote_cidr":"0.0.0.0/0"},)"
    R"({"port_range_max":443,"port_range_min":443,"protocol":"tcp","remote_cidr":"0.0.0.0/0"}]}})";
// The full key picks out one app. The empty flavor name and the null connections must not narrow
// the match: this body has to find the app that kCreateApp made with flavor EU.small and two
// connections.
constexpr const char* kShowApp =
    R"({"app":{"key":{"organization":"kob2","name":"edge-app-demo","version":"1.0.0"},"defaultFlavor":{"name":""},)"
    R"("serverless_config":{},"required_outbound_connections":null},"region":"EU"})";
// Only the organization is set in the key, so name and version match anything within that
// organization and region.
constexpr const char* kShowApps =
    R"({"app":{"key":{"organization":"kob2"},"defaultFlavor":{"name":""},"serverless_config":{},)"
    R"("required_outbound_connections":null},"region":"EU"})";
constexpr const char* kDeleteApp =
    R"({"region":"EU","app":{"key":{"organization":"kob2","name":"edge-app-demo","version":"1.0.0"}}})";
constexpr const char* kInstKey =
    R"({"organization":"kob2","name":"app-instance-1","cloudlet_key":{"organization":"MarveskOP","name":"Munich"}})";
// Asks for location 0/0, yet the lifecycle test expects the instance to show the coordinates of
// its cloudlet. Joining kInstKey here is fine at start-up, since that is a compile-time constant
// and needs no initialization order.
const std::string kCreateInst = std::string(R"({"region":"EU","appinst":{"key":)") + kInstKey +
                                R"(,"app_key":{"organization":"kob2","name":"edge-app-demo","version":"1.0.0"},)"
                                R"("cloudlet_loc":{"latitude":0,"longitude":0},"flavor":{"name":"EU.small"}}})";
// Full instance key, with the app organization and flavor name left empty; empty strings act as
// "not filtered", not as values to compare.
const std::string kShowInst = std::string(R"({"appinst":{"key":)") + kInstKey +
                              R"(,"app_key":{"organization":""},"cloudlet_loc":{"latitude":0,"longitude":0},)"
                              R"("flavor":{"name":""}},"region":"EU"})";
constexpr const char* kShowInsts =
    R"({"appinst":{"key":{"organization":"kob2","name":"","cloudlet_key":{"organization":"","name":""}},)"
    R"("app_key":{"organization":""},"cloudlet_loc":{"latitude":0,"longitude":0},"flavor":{"name":""}},"region":"EU"})";
const std::string kDeleteInst = std::string(R"({"region":"EU","appinst":{"key":)") + kInstKey + "}}";
// Both arguments are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
// An empty name matches each cloudlet of the organization, which for MarveskOP gives two.
std::string cloudletFilter(const std::string& org, const std::string& name) {
  return R"({"cloudlet":{"key":{"organization":")" + org + R"(","name":")" + name +
         R"("},"location":{"latitude":0,"longitude":0},"flavor":{"name":""}},"region":"EU"})";
}

// The same key as kInstKey, typed for calls made directly on the emulator. Change the two
// together, or the hooks will address another instance than the requests do.
const AppInstanceKey kInstance{"kob2", "app-instance-1", {"MarveskOP", "Munich"}};

// The records of a show reply, whichever form it came in.
std::vector<std::string> records(const std::string& body) {
  std::vector<std::string> out;
  // DOM elements are views into memory owned by their parser, so it has to outlive the loop below;
  // each record is copied out as minified text before that.
  simdjson::dom::parser parser;
  // The emptiness check must come first, as front() on an empty string is undefined. A leading
  // bracket marks the array form; otherwise each line is a JSON document of its own.
  if (!body.empty() && body.front() == '[') {
    for (simdjson::dom::element e : parser.parse(body).get_array()) out.push_back(simdjson::minify(e));
    return out;
  }
  for (const auto& line : Lines(body)) {
    simdjson::dom::parser lineParser;
    // Unwraps {"data":{...}} so that both forms yield the same records. A line without "data"
    // throws, which fails the test instead of dropping the line.
    out.push_back(simdjson::minify(lineParser.parse(line)["data"]));
  }
  return out;
}

// "2006-01-02T15:04:05Z", with an optional fraction of a second.
bool isRFC3339UTC(std::string_view s) {
  // A 'd' stands for one digit; the other characters must match literally. Only the shape is
  // checked, so a month of 99 would pass.
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  // The shortest valid text is the 19 characters of the shape plus the Z. This check also keeps
  // the indexing below within bounds.
  if (s.size() < shape.size() + 1 || s.back() != 'Z') return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // The condition picks the test by the shape: a digit is wanted for 'd', the same character
    // otherwise. The cast matters because isdigit is undefined for negative char values.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
  }
  // What lies between the seconds and the Z. For "2006-01-02T15:04:05.123Z", 24 characters long,
  // this takes 24 - 19 - 1 = 4 characters from index 19, ".123".
  std::string_view frac = s.substr(shape.size(), s.size() - shape.size() - 1);
  if (frac.empty()) return true;
  // At least two characters, so a lone "." is refused; the digit search starts at 1 to step over
  // the point.
  return frac.size() >= 2 && frac[0] == '.' && frac.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// Reads one string by JSON pointer, e.g. "/token". A missing or non-string value throws and so
// fails the test. The result is a copy because the view it comes from dies with the parser.
std::string field(const std::string& json, const char* pointer) {
  simdjson::dom::parser parser;
  return std::string(parser.parse(json).at_pointer(pointer).get_string().value());
}

// Nothing runs until a test calls StartWith(), because most of the options differ from test to
// test; Post() and Login() need it to have succeeded.
class EmulatorTest : public ::testing::Test {
 protected:
  // Sets up both ways in, a static token and a user who can log in. Tests change the returned copy
  // before starting.
  static EmulatorOptions Options() {
    EmulatorOptions o;
    o.Tokens = {kToken};
    o.Username = "alice";
    o.Password = "s3cret";
    return o;
  }

  // May be called again within a test: the assignment destroys the previous emulator before the
  // new one starts. It returns void because ASSERT macros need that, and a failed ASSERT leaves
  // only this helper, not the calling test.
  void StartWith(EmulatorOptions o) {
    emu_ = std::make_unique<Emulator>(std::move(o));
    auto err = emu_->Start();
    ASSERT_FALSE(err) << err.Message();
  }

  // Posts to a controller operation. An explicit token replaces the static one, and an empty
  // string stands for a client without a token.
  HttpReply Post(const std::string& op, std::string_view body, std::string token = kToken) {
    HttpRequest r;
    r.Token = std::move(token);
    return test::Send(emu_->BaseURL() + kCtrl + op, body, r);
  }

  // Sends no token, as login is where a client gets one.
  HttpReply Login(std::string_view body) { return test::Send(emu_->BaseURL() + "/api/v1/login", body); }

  std::unique_ptr<Emulator> emu_;
};

TEST_F(EmulatorTest, LoginIssuesTokensAndControllerPathsNeedOne) {
  StartWith(Options());
  const HttpReply ok = Login(R"({"password":"s3cret","username":"alice"})");
  ASSERT_EQ(ok.Status, 200) << ok.Body;
  const std::string token = field(ok.Body, "/token");
  EXPECT_GE(token.size(), 32u);
  EXPECT_EQ(Post("ShowApp", kShowApps, token).Status, 200);
  // A second login must give a fresh token, not repeat the first.
  EXPECT_NE(field(Login(R"({"password":"s3cret","username":"alice"})").Body, "/token"), token);

  // Wrong password, unknown user, missing password and empty object get the same message, so the
  // reply does not reveal which part was wrong.
  for (const char* bad : {R"({"username":"alice","password":"wrong"})", R"({"username":"bob","password":"s3cret"})",
                          R"({"username":"alice"})", R"({})"}) {
    const HttpReply r = Login(bad);
    EXPECT_EQ(r.Status, 401) << bad;
    EXPECT_THAT(field(r.Body, "/message"), HasSubstr("invalid username or password"));
  }
  // Truncated JSON is a bad request, not a failed login, hence 400 and not 401.
  EXPECT_EQ(Login(R"({"username":"alice","password":)").Status, 400);

  // No token, an unknown one, and a valid one with a character added: the last shows that a
  // matching prefix is not enough.
  for (const std::string& t : {std::string(), std::string("wrong"), token + "x"}) {
    const HttpReply r = Post("ShowApp", kShowApps, t);
    EXPECT_EQ(r.Status, 401) << t;
    EXPECT_EQ(r.ContentType, "application/json");
    // An error message must not echo a token back, which matters most for the third case, where
    // the sent text contains a valid one.
    EXPECT_THAT(field(r.Body, "/message"), Not(HasSubstr(token)));
  }
  // Another scheme, or the token without a scheme, is not a bearer token.
  HttpRequest basic;
  basic.Headers = {"Authorization: Basic " + token};
  EXPECT_EQ(test::Send(emu_->BaseURL() + kCtrl + "ShowApp", kShowApps, basic).Status, 401);

  // Ends the issued tokens at once without waiting for their lifetime, so the same token that gave
  // 200 above now gives 401.
  emu_->ExpireLoginTokens();
  EXPECT_EQ(Post("ShowApp", kShowApps, token).Status, 401);
  EXPECT_EQ(Post("ShowApp", kShowApps, kToken).Status, 200);  // static tokens stay
}

TEST_F(EmulatorTest, LoginTokensExpireAfterTheirLifetime) {
  auto o = Options();
  // The first ShowApp has to arrive within these 100 ms. The sleep of 150 ms then passes the
  // lifetime with 50 ms to spare.
  o.TokenTTL = std::chrono::milliseconds(100);
  StartWith(o);
  const std::string token = field(Login(R"({"username":"alice","password":"s3cret"})").Body, "/token");
  EXPECT_EQ(Post("ShowApp", kShowApps, token).Status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(Post("ShowApp", kShowApps, token).Status, 401);
}

TEST_F(EmulatorTest, WithoutCredentialsNothingIsAccepted) {
  StartWith(EmulatorOptions{});
  EXPECT_EQ(Post("ShowApp", kShowApps, "anything").Status, 401);
  // Two empty strings must not count as a match under default options, where no user has been set
  // up.
  EXPECT_EQ(Login(R"({"username":"","password":""})").Status, 401);
  EmulatorOptions anonymous;
  anonymous.AllowAnonymous = true;
  StartWith(anonymous);
  EXPECT_EQ(Post("ShowApp", kShowApps, "").Status, 200);
}

// Runs the same lifecycle once per reply form, so that both forms are held to the same records and
// states.
class LifecycleTest : public EmulatorTest, public ::testing::WithParamInterface<ReplyForm> {};

TEST_P(LifecycleTest, CreateShowAndDeleteAppsAndInstances) {
  auto o = Options();
  o.Form = GetParam();
  // The first poll reports Creating and the second Ready, which the polling loop below relies on.
  o.ReadyAfterPolls = 2;
  StartWith(o);
  const bool stream = GetParam() == ReplyForm::Stream;
  // Checks the outer form only; records() then reads the content. The ASSERTs leave just this
  // lambda, so the test itself goes on after a failure here.
  const auto expectForm = [&](const HttpReply& r) {
    ASSERT_EQ(r.Status, 200) << r.Body;
    ASSERT_FALSE(r.Body.empty());
    if (stream) {
      // rfind with position 0 can match only at the start, which makes it a prefix test: each line
      // has to open with the data wrapper.
      for (const auto& line : Lines(r.Body)) EXPECT_EQ(line.rfind(R"({"data":{)", 0), 0u) << line;
    } else {
      EXPECT_EQ(r.Body.front(), '[');
    }
  };

  ASSERT_EQ(Post("CreateApp", kCreateApp).Status, 200);
  EXPECT_EQ(Post("CreateApp", kCreateApp).Status, 400);  // exists already

  HttpReply shown = Post("ShowApp", kShowApp);
  expectForm(shown);
  auto apps = records(shown.Body);
  ASSERT_EQ(apps.size(), 1u);
  // The app comes back as created, with the controller's own fields added.
  EXPECT_THAT(apps[0], HasSubstr(R"("deployment":"kubernetes","image_type":"ImageTypeDocker")"));
  EXPECT_THAT(apps[0],
              HasSubstr(R"("allow_serverless":true,"defaultFlavor":{"name":"EU.small"},"serverless_config":{})"));
  EXPECT_THAT(apps[0],
              HasSubstr(R"({"port_range_max":443,"port_range_min":443,"protocol":"tcp","remote_cidr":"0.0.0.0/0"}])"));
  // An app record must not look like a progress message, which is what a "message" member marks in
  // the create replies.
  EXPECT_THAT(apps[0], Not(HasSubstr(R"("message")")));
  EXPECT_TRUE(isRFC3339UTC(field(apps[0], "/created_at"))) << apps[0];
  EXPECT_THAT(apps[0], HasSubstr(R"("updated_at":")"));
  EXPECT_THAT(apps[0], HasSubstr(R"("global_id":")"));

  // Three more apps, of which one shares both organization and region with the first. The other
  // two differ in organization or in region, so the listing below finds 2 of 4.
  ASSERT_EQ(
      Post("CreateApp", R"({"region":"EU","app":{"key":{"organization":"kob2","name":"other","version":"2"}}})").Status,
      200);
  ASSERT_EQ(
      Post("CreateApp", R"({"region":"EU","app":{"key":{"organization":"else","name":"x","version":"1"}}})").Status,
      200);
  ASSERT_EQ(
      Post("CreateApp", R"({"region":"US","app":{"key":{"organization":"kob2","name":"us","version":"1"}}})").Status,
      200);
  HttpReply listed = Post("ShowApp", kShowApps);
  expectForm(listed);
  EXPECT_EQ(records(listed.Body).size(), 2u);  // the organization's apps in EU only

  const HttpReply created = Post("CreateAppInst", kCreateInst);
  ASSERT_EQ(created.Status, 200) << created.Body;
  // Creation answers with progress messages, one object per line in either form. Status 200 alone
  // does not prove success, since a failed creation also gives 200 with a CreateError message, so
  // the text is searched for the markers.
  for (const auto& line : Lines(created.Body)) {
    EXPECT_EQ(line.rfind(R"({"data":{"message":")", 0), 0u) << line;
    for (const char* marker : {"CreateError", "UpdateError", "DeleteError"}) EXPECT_THAT(line, Not(HasSubstr(marker)));
  }
  EXPECT_EQ(Post("CreateAppInst", kCreateInst).Status, 400);  // exists already

  // Creating, then Ready at the second poll.
  for (const char* want : {"Creating", "Ready", "Ready"}) {
    const HttpReply polled = Post("ShowAppInst", kShowInst);
    expectForm(polled);
    auto insts = records(polled.Body);
    ASSERT_EQ(insts.size(), 1u);
    EXPECT_EQ(field(insts[0], "/state"), want);
    // These are the coordinates of the Munich cloudlet; the create request sent 0/0.
    EXPECT_THAT(insts[0], HasSubstr(R"("cloudlet_loc":{"latitude":48.1351,"longitude":11.582})"));
    EXPECT_THAT(insts[0], HasSubstr(R"("app_key":{"organization":"kob2","name":"edge-app-demo","version":"1.0.0"})"));
    EXPECT_THAT(insts[0], HasSubstr(R"("flavor":{"name":"EU.small"})"));
  }
  EXPECT_EQ(records(Post("ShowAppInst", kShowInsts).Body).size(), 1u);

  EXPECT_EQ(Post("RefreshAppInst", kShowInst).Status, 200);
  // The order matters from here on: the app can go only after its instance, and each repeated
  // delete finds nothing and gives 404.
  EXPECT_EQ(Post("DeleteApp", kDeleteApp).Status, 400);  // still has an instance
  EXPECT_EQ(Post("DeleteAppInst", kDeleteInst).Status, 200);
  EXPECT_EQ(Post("DeleteAppInst", kDeleteInst).Status, 404);
  EXPECT_EQ(Post("RefreshAppInst", kShowInst).Status, 404);
  EXPECT_EQ(Post("DeleteApp", kDeleteApp).Status, 200);
  EXPECT_EQ(Post("DeleteApp", kDeleteApp).Status, 404);

  // Nothing matches: an empty array in either form, never an empty body.
  EXPECT_EQ(Post("ShowApp", kShowApp).Body, "[]");
  EXPECT_EQ(Post("ShowAppInst", kShowInsts).Body, "[]");
}

// The last argument names the runs, so they end in /Array and /Stream and not in an index.
INSTANTIATE_TEST_SUITE_P(Forms, LifecycleTest, ::testing::Values(ReplyForm::Array, ReplyForm::Stream),
                         [](const auto& info) { return info.param == ReplyForm::Array ? "Array" : "Stream"; });

TEST_F(EmulatorTest, AlternateFormTakesTurnsPerPath) {
  StartWith(Options());  // Alternate is the default
  ASSERT_EQ(Post("CreateApp", kCreateApp).Status, 200);
  ASSERT_EQ(Post("CreateAppInst", kCreateInst).Status, 200);
  // One letter per reply, A for array and S for stream. Each path keeps its own turn: ShowApp
  // gives A, S, A and ShowAppInst gives A, S, which interleave to "AASSA". A turn shared by both
  // paths would give "ASASA".
  std::string forms;
  for (const char* op : {"ShowApp", "ShowAppInst", "ShowApp", "ShowAppInst", "ShowApp"}) {
    const HttpReply r = Post(op, std::string(op) == "ShowApp" ? kShowApps : kShowInsts);
    ASSERT_EQ(r.Status, 200);
    forms += r.Body.front() == '[' ? 'A' : 'S';
    EXPECT_EQ(records(r.Body).size(), 1u);
  }
  EXPECT_EQ(forms, "AASSA");
}

TEST_F(EmulatorTest, NoMatchRepliesCanBeChosen) {
  auto o = Options();
  o.Form = ReplyForm::Stream;
  o.NoMatch = NoMatchReply::NotFoundEnvelope;
  StartWith(o);
  // The envelope is one line of the stream, ended by a newline, and carries its 404 inside the
  // body.
  EXPECT_EQ(Post("ShowApp", kShowApp).Body, "{\"result\":{\"message\":\"app not found\",\"code\":404}}\n");
  o.NoMatch = NoMatchReply::NotFoundStatus;
  // Starts afresh with the changed option; now the 404 is the HTTP status itself and the body
  // holds a plain message.
  StartWith(o);
  const HttpReply r = Post("ShowAppInst", kShowInst);
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(field(r.Body, "/message"), "app instance not found");
}

TEST_F(EmulatorTest, ReadinessCanWaitForADelay) {
  auto o = Options();
  // With no polls required, the delay alone decides. Zero does not mean ready at once here, as the
  // state is still Creating right after creation.
  o.ReadyAfterPolls = 0;
  o.ReadyAfterDelay = std::chrono::milliseconds(150);
  StartWith(o);
  ASSERT_EQ(Post("CreateApp", kCreateApp).Status, 200);
  ASSERT_EQ(Post("CreateAppInst", kCreateInst).Status, 200);
  // Asks the emulator directly, without a ShowAppInst request. This has to run within 150 ms of
  // the creation; the 200 ms sleep then passes the delay.
  EXPECT_EQ(emu_->InstanceState("EU", kInstance), "Creating");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(field(records(Post("ShowAppInst", kShowInst).Body).at(0), "/state"), "Ready");
}

TEST_F(EmulatorTest, InstanceStatesScriptEachPoll) {
  auto o = Options();
  o.ReadyAfterPolls = 1;  // replaced by the list
  // One entry per poll, and the last one repeats: the fourth poll, past the end of three entries,
  // still gives CreateError.
  o.InstanceStates = {"Creating", "Creating", "CreateError"};
  StartWith(o);
  ASSERT_EQ(Post("CreateApp", kCreateApp).Status, 200);
  ASSERT_EQ(Post("CreateAppInst", kCreateInst).Status, 200);
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(field(records(Post("ShowAppInst", kShowInst).Body).at(0), "/state"));
  EXPECT_EQ(seen, (std::vector<std::string>{"Creating", "Creating", "CreateError", "CreateError"}));
  EXPECT_EQ(emu_->InstanceState("EU", kInstance), "CreateError");
}

TEST_F(EmulatorTest, ClosesAKeptAliveConnectionOnceIdle) {
  auto o = Options();
  o.KeepAliveTimeout = std::chrono::milliseconds(200);
  StartWith(o);
  // A raw socket, since the test has to see when the server closes the connection.
  test::RawConnection conn(emu_->Port());
  ASSERT_TRUE(conn.Connected());
  // The Content-Length must equal the body's length exactly, or the server could not tell where
  // the first request ends and the second begins.
  const std::string request = std::string("POST /api/v1/auth/ctrl/ShowApp HTTP/1.1\r\nHost: x\r\n") +
                              "Authorization: Bearer " + kToken +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(std::strlen(kShowApps)) + "\r\n\r\n" + kShowApps;
  // Two requests answered on the one connection, then it is closed once idle.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(conn.Send(request));
    // No app exists, so each reply is "[]" whatever form is due. Counting a header end followed by
    // that body counts complete replies: one is awaited in the first round, two in the second.
    const std::string got = conn.ReadUntil([i](const std::string& r) {
      size_t n = 0;
      for (size_t at = r.find("\r\n\r\n[]"); at != std::string::npos; at = r.find("\r\n\r\n[]", at + 1)) ++n;
      return n >= static_cast<size_t>(i);
    });
    // The connection must survive both replies; a close here would mean keep-alive was not
    // honoured.
    ASSERT_FALSE(conn.Closed) << got;
  }
  // Nothing more is sent, so reading ends when the server closes after its 200 ms of idle time.
  conn.ReadToEnd();
  EXPECT_TRUE(conn.Closed);
}

TEST_F(EmulatorTest, RefusesInstancesWithoutTheirAppOrCloudlet) {
  StartWith(Options());
  // The cloudlet in this request exists, so the missing app is the only reason to refuse it.
  HttpReply r = Post("CreateAppInst", kCreateInst);
  EXPECT_EQ(r.Status, 400);
  EXPECT_THAT(field(r.Body, "/message"), HasSubstr("app kob2/edge-app-demo version 1.0.0 not found"));
  ASSERT_EQ(Post("CreateApp", kCreateApp).Status, 200);
  std::string elsewhere = kCreateInst;
  // Swaps the six letters of "Munich" in a copy. The app now exists, which leaves the unknown
  // cloudlet as the reason.
  elsewhere.replace(elsewhere.find("Munich"), 6, "Atlantis");
  r = Post("CreateAppInst", elsewhere);
  EXPECT_EQ(r.Status, 400);
  EXPECT_THAT(field(r.Body, "/message"), HasSubstr("cloudlet MarveskOP/Atlantis not found"));
  // Neither refusal may leave an instance behind.
  EXPECT_TRUE(emu_->InstanceKeys("EU").empty());
}

TEST_F(EmulatorTest, ServesTheSeededCloudlets) {
  StartWith(Options());
  const HttpReply all = Post("ShowCloudlet", cloudletFilter("MarveskOP", ""));
  ASSERT_EQ(all.Status, 200);
  // The default form alternates and would begin with an array, but cloudlets come as one object
  // per line regardless.
  const auto lines = Lines(all.Body);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      R"({"data":{"key":{"organization":"MarveskOP","name":"Munich"},"location":{"latitude":48.1351,"longitude":11.582},)"
      R"("ip_support":"IpSupportDynamic","num_dynamic_ips":254,"state":"CloudletStateReady","flavor":{"name":"EU.large"},)"
      R"("physical_name":"munich-edge-01","region":"EU","notify_srv_addr":"127.0.0.1:50052"}})");
  EXPECT_THAT(lines[1], HasSubstr(R"("longitude":-9.1393)"));
  EXPECT_EQ(Lines(Post("ShowCloudlet", cloudletFilter("MarveskOP", "Munich")).Body).size(), 1u);
  // An unmatched cloudlet filter gives 200 with an empty body, unlike the "[]" of ShowApp and
  // ShowAppInst.
  const HttpReply none = Post("ShowCloudlet", cloudletFilter("Nobody", ""));
  EXPECT_EQ(none.Status, 200);
  EXPECT_EQ(none.Body, "");  // an empty object stream

  const HttpReply manifest = Post("GetCloudletManifest", cloudletFilter("MarveskOP", "Munich"));
  ASSERT_EQ(manifest.Status, 200);
  EXPECT_THAT(field(manifest.Body, "/manifest"), HasSubstr("kind: CloudletManifest"));
  EXPECT_TRUE(isRFC3339UTC(field(manifest.Body, "/last_modified"))) << manifest.Body;

  const HttpReply usage = Post("GetCloudletResourceUsage", cloudletFilter("MarveskOP", "Munich"));
  ASSERT_EQ(usage.Status, 200);
  // Compared as whole text, so member order and number format are part of what is checked.
  EXPECT_EQ(usage.Body, R"({"cloudlet_key":{"organization":"MarveskOP","name":"Munich"},"region":"EU",)"
                        R"("usage":{"cpu":4,"memory":"16Gi","gpu":false,"disk":1000000}})");

  // These two answer with a single object, so a cloudlet that is not there is a 404 and not an
  // empty result.
  for (const char* op : {"GetCloudletManifest", "GetCloudletResourceUsage"}) {
    const HttpReply missing = Post(op, cloudletFilter("MarveskOP", "Atlantis"));
    EXPECT_EQ(missing.Status, 404) << op;
    EXPECT_EQ(field(missing.Body, "/message"), "cloudlet not found");
  }
}

TEST_F(EmulatorTest, BadRequestsGetFourHundredsAndTheServerKeepsServing) {
  auto o = Options();
  // The limit of 65536 bytes lies between two cases below: the nested body has 40000 bytes and
  // must fail for its depth with 400, the huge one has 204800 and must fail for its size with 413.
  o.MaxBodyBytes = 64 * 1024;
  StartWith(o);
  struct Case {
    std::string name;
    std::string op;
    std::string body;
    HttpRequest request;
    long status;
  };
  // The valid request that the variants copy, each changing one thing, so that a refusal can be
  // put down to that change.
  HttpRequest json;
  json.Token = kToken;
  HttpRequest get = json;
  get.Method = "GET";
  HttpRequest put = json;
  put.Method = "PUT";
  HttpRequest noLength = json;
  noLength.Bodyless = true;
  HttpRequest form = json;
  form.ContentType = "application/x-www-form-urlencoded";
  // Each row names the reason for its status. The PUT to an unknown path expects 404 and not 405,
  // so the path is judged before the method. A string "80" for a port and 1.5 for ram show that
  // numbers are not converted.
  const std::vector<Case> cases = {
      {"malformed", "ShowApp", R"({"app":{"key":)", json, 400},
      {"empty body", "CreateApp", "", json, 400},
      {"not an object", "ShowApp", "[1,2]", json, 400},
      {"deeply nested", "ShowApp", std::string(20000, '[') + std::string(20000, ']'), json, 400},
      {"wrong type", "CreateApp",
       R"({"region":"EU","app":{"key":{"organization":"o","name":"n"},"required_outbound_connections":[{"port_range_max":"80"}]}})",
       json, 400},
      {"fraction for an integer", "CreateApp",
       R"({"region":"EU","app":{"key":{"organization":"o","name":"n"},"serverless_config":{"ram":1.5}}})", json, 400},
      {"missing region", "ShowApp", R"({"app":{"key":{"organization":"kob2"}}})", json, 400},
      {"empty region", "DeleteApp", R"({"region":"","app":{"key":{"organization":"o","name":"n"}}})", json, 400},
      {"app key without a name", "CreateApp", R"({"region":"EU","app":{"key":{"organization":"o"}}})", json, 400},
      {"unknown field", "CreateAppInst", R"({"region":"EU","appinst":{"keys":{}}})", json, 400},
      {"huge body", "CreateApp", std::string(200 * 1024, ' '), json, 413},
      {"unknown path", "Nothing", "{}", json, 404},
      {"wrong method", "ShowApp", "", get, 405},
      {"wrong method on an unknown path", "Nothing", "{}", put, 404},
      {"no length", "ShowApp", "", noLength, 411},
      {"not JSON", "ShowApp", "a=b", form, 415},
  };
  for (const auto& c : cases) {
    const HttpReply r = test::Send(emu_->BaseURL() + kCtrl + c.op, c.body, c.request);
    // The transfer itself must complete, even for the oversized body: the client has to receive a
    // readable JSON error, not a dropped connection.
    EXPECT_EQ(r.Code, CURLE_OK) << c.name << ": " << r.Error;
    EXPECT_EQ(r.Status, c.status) << c.name << ": " << r.Body;
    EXPECT_EQ(r.ContentType, "application/json") << c.name;
    EXPECT_FALSE(field(r.Body, "/message").empty()) << c.name;
    // A good request after each bad one shows that the server still works.
    EXPECT_EQ(Post("ShowApp", kShowApps).Status, 200) << "after " << c.name;
  }
  EXPECT_EQ(test::Send(emu_->BaseURL() + "/", "{}", json).Status, 404);
  // The refused CreateApp requests must not have stored anything.
  EXPECT_TRUE(emu_->AppKeys("EU").empty());
}

TEST_F(EmulatorTest, HooksScriptRepliesStatesAndFailures) {
  StartWith(Options());
  ASSERT_EQ(Post("CreateApp", kCreateApp).Status, 200);

  // Affects one creation only: the reply is 200 with CreateError in the stream and no instance is
  // kept, and the same request succeeds right after.
  emu_->FailNextCreateAppInst("no capacity");
  HttpReply r = Post("CreateAppInst", kCreateInst);
  ASSERT_EQ(r.Status, 200);
  EXPECT_THAT(r.Body, HasSubstr(R"({"data":{"message":"CreateError: no capacity"}})"));
  EXPECT_TRUE(emu_->InstanceKeys("EU").empty());

  ASSERT_EQ(Post("CreateAppInst", kCreateInst).Status, 200);
  EXPECT_TRUE(emu_->SetInstanceState("EU", kInstance, "CreateError"));
  // An unknown instance gives false and is not created by the call.
  EXPECT_FALSE(emu_->SetInstanceState("EU", AppInstanceKey{"kob2", "other", {"MarveskOP", "Munich"}}, "Ready"));
  // Polls twice to show that a state set by hand stays and is not moved on by polling.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(field(records(Post("ShowAppInst", kShowInst).Body).at(0), "/state"), "CreateError");

  // The final 2 is how often the reply is used: two requests get the 409, the third gets the real
  // answer again.
  emu_->InjectReply("/api/v1/auth/ctrl/ShowApp", 409, R"({"message":"scripted"})", 2);
  EXPECT_EQ(Post("ShowApp", kShowApp).Status, 409);
  EXPECT_EQ(Post("ShowApp", kShowApp).Body, R"({"message":"scripted"})");
  EXPECT_EQ(Post("ShowApp", kShowApp).Status, 200);
  EXPECT_EQ(Post("ShowApp", kShowApp, "bad").Status, 401);  // scripted replies still need a token

  // Four requests: two scripted, one real and one refused for its token, so all three kinds are
  // counted.
  EXPECT_EQ(emu_->RequestCount("/api/v1/auth/ctrl/ShowApp"), 4);
  EXPECT_EQ(emu_->RequestCount("/api/v1/auth/ctrl/ShowAppInst"), 2);
  emu_->ResetCounters();
  EXPECT_TRUE(emu_->RequestCounts().empty());
}

TEST_F(EmulatorTest, ConcurrentClientsSeeConsistentState) {
  StartWith(Options());
  constexpr int kThreads = 8, kApps = 15;
  // Atomic because the eight threads add to it; the total is checked once, after they have joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The rest
    // is taken by reference, which holds since the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kApps; ++i) {
        // Each thread has its own organization, so keys never collide and each step has one right
        // outcome whatever the interleaving.
        const std::string key = R"({"organization":"org)" + std::to_string(t) + R"(","name":"app)" + std::to_string(i) +
                                R"(","version":"1"})";
        if (Post("CreateApp", R"({"region":"EU","app":{"key":)" + key + "}}").Status != 200) ++failures;
        const auto shown = Post("ShowApp", R"({"app":{"key":)" + key + R"(},"region":"EU"})");
        if (shown.Status != 200 || records(shown.Body).size() != 1) ++failures;
        if (i % 2 == 0 && Post("DeleteApp", R"({"region":"EU","app":{"key":)" + key + "}}").Status != 200) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Even numbers are deleted: 0, 2, ... 14 are 8 of 15, leaving 7 per thread, which is 15 / 2 in
  // whole numbers. Eight threads leave 56.
  EXPECT_EQ(emu_->AppKeys("EU").size(), static_cast<size_t>(kThreads * (kApps / 2)));
}

TEST_F(EmulatorTest, StopIsPromptWithIdleKeepAliveConnections) {
  StartWith(Options());
  // A handle left open keeps its connection alive in the server.
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("Authorization: Bearer " + std::string(kToken)).c_str());
  std::string body;
  // libcurl copies the URL, so the temporary string may go. It does not copy the POSTFIELDS data
  // below, which works because kShowApps is a constant that outlives the transfer.
  curl_easy_setopt(h, CURLOPT_URL, (emu_->BaseURL() + kCtrl + "ShowApp").c_str());
  // An empty proxy overrides any proxy set in the environment, which could otherwise catch the
  // loopback request.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, kShowApps);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, test::appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
  // The request is finished but the handle still holds its connection. Stop() must not wait for
  // the client to let go, so the handle is cleaned up only afterwards.
  const auto start = std::chrono::steady_clock::now();
  emu_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  emu_->Stop();  // again: harmless
}

TEST_F(EmulatorTest, StartFailsCleanly) {
  auto o = Options();
  o.FaultRate = 2;
  // A local emulator and not StartWith(), which would assert that the start succeeds. The bad rate
  // is reported by Start(), not by the constructor.
  Emulator badRate(o);
  EXPECT_THAT(badRate.Start().Message(), HasSubstr("fault rate"));

  StartWith(Options());
  auto taken = Options();
  // Takes the port that the running emulator already listens on.
  taken.Port = emu_->Port();
  Emulator second(taken);
  EXPECT_THAT(second.Start().Message(), HasSubstr("cannot listen"));

  auto tls = Options();
  tls.TLSCertFile = "/nonexistent/cert.pem";
  tls.TLSKeyFile = "/nonexistent/key.pem";
  Emulator noCert(tls);
  EXPECT_THAT(noCert.Start().Message(), HasSubstr("TLS"));
}

TEST_F(EmulatorTest, ServesHTTPS) {
  tolvane::testing::TestCertificate cert;
  auto o = Options();
  o.TLSCertPEM = cert.PEM();
  o.TLSKeyPEM = cert.KeyPEM();
  StartWith(o);
  EXPECT_EQ(emu_->BaseURL().rfind("https://127.0.0.1:", 0), 0u);
  HttpRequest r;
  r.Token = kToken;
  // The client trusts exactly the certificate the server presents, so verification stays on and
  // still passes.
  r.CAPem = cert.PEM();
  const HttpReply ok = test::Send(emu_->BaseURL() + kCtrl + "ShowCloudlet", cloudletFilter("MarveskOP", "Munich"), r);
  EXPECT_EQ(ok.Code, CURLE_OK) << ok.Error;
  EXPECT_EQ(ok.Status, 200);
  EXPECT_EQ(Lines(ok.Body).size(), 1u);
  r.CAPem.clear();  // not trusted without the certificate
  // The failure has to come from the transfer and not as an HTTP status: without a trusted
  // certificate no reply is accepted.
  EXPECT_NE(test::Send(emu_->BaseURL() + kCtrl + "ShowCloudlet", "{}", r).Code, CURLE_OK);
}

TEST_F(EmulatorTest, LogsOneLineWithoutSecretsPerRequest) {
  auto o = Options();
  // Shared with the callback because the emulator belongs to the fixture and outlives this test's
  // local variables; a reference to a local could dangle while the emulator still holds the
  // callback.
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  o.RequestLog = [lines, mu](std::string_view line) {
    std::lock_guard lock(*mu);
    // Stores a copy, as the view need not stay valid after the call.
    lines->emplace_back(line);
  };
  StartWith(o);
  const std::string token = field(Login(R"({"username":"alice","password":"s3cret"})").Body, "/token");
  EXPECT_EQ(Post("CreateApp", kCreateApp, token).Status, 200);
  EXPECT_EQ(Post("ShowApp", "{", kToken).Status, 400);
  // %0A decodes to a newline, which would split the entry in two; the log is expected to show "?"
  // in its place.
  EXPECT_EQ(test::Send(emu_->BaseURL() + "/odd%0Apath", "{}").Status, 404);
  // Stops first so that lines still due after their replies are in before the list is compared.
  emu_->Stop();
  std::lock_guard lock(*mu);
  // Method, path, status and the elapsed time, e.g. "POST /api/v1/login 200 1.2ms".
  // A line is written after its reply went out, so the client may already be
  // on its next request: the order of the lines is not fixed.
  EXPECT_THAT(*lines, ::testing::UnorderedElementsAre(
                          ::testing::MatchesRegex(R"(POST /api/v1/login 200 [0-9.]+(ns|µs|ms|s))"),
                          HasSubstr("POST /api/v1/auth/ctrl/CreateApp 200 "),
                          HasSubstr("POST /api/v1/auth/ctrl/ShowApp 400 "), HasSubstr("POST /odd?path 404 ")));
  for (const auto& line : *lines) {
    // Issued token, static token, password, and a word from the CreateApp body, which shows that
    // request bodies stay out of the log too.
    for (const std::string& secret : {token, std::string(kToken), std::string("s3cret"), std::string("kubernetes")}) {
      EXPECT_THAT(line, Not(HasSubstr(secret)));
    }
  }
}

// The state page's files load without a token, under a policy that lets
// only them run; its data needs the token.
TEST_F(EmulatorTest, ServesTheStatePageOpenlyAndItsDataWithTheToken) {
  StartWith(Options());
  HttpRequest get;
  get.Method = "GET";
  struct Case {
    const char* path;
    const char* type;
    const char* holds;
  };
  for (const Case& c : {Case{"/_emulator/", "text/html; charset=utf-8", R"(<script src="page.js" defer>)"},
                        Case{"/_emulator/page.js", "text/javascript; charset=utf-8", "textContent"},
                        Case{"/_emulator/page.css", "text/css; charset=utf-8", ".badge"},
                        Case{"/_emulator/icon.svg", "image/svg+xml", "<svg"}}) {
    const HttpReply r = test::Send(emu_->BaseURL() + c.path, "", get);
    EXPECT_EQ(r.Status, 200) << c.path;
    EXPECT_EQ(r.ContentType, c.type) << c.path;
    EXPECT_THAT(r.Body, HasSubstr(c.holds)) << c.path;
    EXPECT_THAT(r.Head, HasSubstr("Content-Security-Policy: default-src 'self'; base-uri 'none'; form-action 'none'; "
                                  "frame-ancestors 'none'\r\n"))
        << c.path;
    EXPECT_THAT(r.Head, HasSubstr("X-Content-Type-Options: nosniff\r\n")) << c.path;
  }
  // No script or style inside the page itself, which the policy would refuse.
  const std::string html = test::Send(emu_->BaseURL() + "/_emulator/", "", get).Body;
  // Only a script tag without attributes is ruled out; the one that loads page.js by src is
  // allowed and was required above.
  EXPECT_THAT(html, Not(HasSubstr("<script>")));
  EXPECT_THAT(html, Not(HasSubstr("<style")));
  EXPECT_THAT(html, Not(HasSubstr(" style=")));

  // Without the trailing slash the page's relative "page.js" would resolve against the root, so
  // the bare path redirects.
  const HttpReply bare = test::Send(emu_->BaseURL() + "/_emulator", "", get);
  EXPECT_EQ(bare.Status, 308);
  EXPECT_THAT(bare.Head, HasSubstr("Location: /_emulator/\r\n"));
  // This refused POST is one of the two entries expected in the request list below.
  EXPECT_EQ(test::Send(emu_->BaseURL() + "/_emulator/", "{}").Status, 405);  // a POST

  EXPECT_EQ(test::Send(emu_->BaseURL() + "/_emulator/requests", "", get).Status, 401);
  EXPECT_EQ(Post("CreateApp", kCreateApp).Status, 200);
  get.Token = kToken;
  // What the log lists: the refused POST and the controller call, not the
  // page's own reads. A record is kept once its reply is out, which may be
  // just after the client has it.
  HttpReply recent;
  // Declared outside the loop because the array is a view into the parser and is read after the
  // loop. Each new parse replaces the earlier document.
  simdjson::dom::parser parser;
  simdjson::dom::array all;
  // Waits up to about a second, 100 tries 10 ms apart, for both records. The exact count is
  // checked after the loop.
  for (int i = 0; i < 100; ++i) {
    recent = test::Send(emu_->BaseURL() + "/_emulator/requests", "", get);
    ASSERT_EQ(recent.Status, 200);
    ASSERT_FALSE(parser.parse(recent.Body).get(all)) << recent.Body;
    if (all.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(recent.ContentType, "application/json");
  ASSERT_EQ(all.size(), 2u) << recent.Body;
  std::vector<std::string> got;
  // The casts throw if a member is missing or has another type, so a malformed record fails the
  // test.
  for (auto r : all) got.push_back(fmt::format("{} {}", int64_t(r["status"]), std::string_view(r["path"])));
  EXPECT_THAT(got, ::testing::UnorderedElementsAre("405 /_emulator/", "200 /api/v1/auth/ctrl/CreateApp"));
}

}  // namespace
}  // namespace tolvane::emulator
