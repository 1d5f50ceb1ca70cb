// Making a Client and calling through it: the trimmed base URL, fresh defaults,
// options in order, the providers installed, and the settings each call takes.

#include "tolvane/v2/client.hpp"
#include "tolvane/v2/observer.hpp"

#include "client/client_transport.hpp"
#include "testing/capture.hpp"
#include "testing/matchers.hpp"
#include "testing/scripted_server.hpp"
#include "tolvane/v2/testing/fake_clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tolvane {
namespace {

using namespace tolvane::testing::matchers;
using tolvane::testing::Reply;
using tolvane::testing::ScriptedServer;
using namespace std::chrono_literals;

// Checks how a Client is put together and what its calls send. The NewClient tests look only at
// the fields of a new client, while the call tests run against a local server and count the
// requests that reach it. Most of those go through call(), which asks for a new transport each
// time, so a setting changed between two calls shows in the second. Where retries would wait, a
// fake clock usually stands in for the real one.
constexpr const char* kShowApp = "/api/v1/auth/ctrl/ShowApp";

// The internal transport is out of a user's reach: the public Client names none.
template <typename C>
concept HandsOutATransport = requires(const C& c) { c.getTransport(); };
// Fails the build, not a test run, if Client ever gains a public getTransport().
static_assert(!HandsOutATransport<Client>);

// One controller call through the client's transport, as the operations make it.
Result<internal::http::Response> call(const Client& c, const Context& ctx = Background()) {
  // The transport is built per call and from the client's fields at that moment;
  // EachTransportTakesTheCurrentSettings depends on this.
  auto resp = internal::getTransport(c).CallEncoded(ctx, "POST", c.BaseURL + kShowApp, std::string("{}"));
  // An error holds no response, so there is nothing to close then. The status code stays readable
  // after Close().
  if (resp) resp->Close();
  return resp;
}

TEST(NewClientTest, RemovesEveryTrailingSlash) {
  // Only slashes at the end go: the one before "base" stays. A URL of nothing but slashes ends up
  // empty, which is accepted here and not an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h.example", "https://h.example"},
      {"https://h.example/", "https://h.example"},
      {"https://h.example///", "https://h.example"},
      {"https://h.example/base//", "https://h.example/base"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(NewClient(in)->BaseURL, want) << in;
    EXPECT_EQ(NewClientWithCredentials(in, "u", "p")->BaseURL, want) << in;
  }
}

TEST(NewClientTest, DefaultsAreFreshPerClient) {
  auto a = NewClient("https://h.example");
  // Without credentials the provider is a real NoAuthProvider object and not a null pointer,
  // whereas the logger does start as null.
  EXPECT_NE(std::dynamic_pointer_cast<NoAuthProvider>(a->AuthProvider), nullptr);
  EXPECT_EQ(a->Logger, nullptr);
  ASSERT_NE(a->HTTPClient, nullptr);
  EXPECT_EQ(a->HTTPClient->Timeout, 30s);

  // MaxRetries counts the attempts after the first, so 3 allows four requests in all.
  const RetryOptions& r = a->RetryOpts;
  EXPECT_EQ(r.MaxRetries, 3);
  EXPECT_EQ(r.InitialDelay, 1s);
  EXPECT_EQ(r.MaxDelay, 30s);
  EXPECT_EQ(r.Multiplier, 2.0);
  EXPECT_THAT(r.RetryableHTTPStatusCodes, ElementsAre(408, 429, 500, 502, 503, 504));

  // Nothing is shared between clients or with later defaults.
  a->RetryOpts.RetryableHTTPStatusCodes.push_back(599);
  // Both changes to a are made before b exists, so a shared settings object or a shared status
  // list would show up in b as 1s or as an extra 599.
  a->HTTPClient->Timeout = 1s;
  auto b = NewClient("https://h.example");
  EXPECT_THAT(b->RetryOpts.RetryableHTTPStatusCodes, ElementsAre(408, 429, 500, 502, 503, 504));
  EXPECT_THAT(DefaultRetryOptions().RetryableHTTPStatusCodes, ElementsAre(408, 429, 500, 502, 503, 504));
  EXPECT_EQ(b->HTTPClient->Timeout, 30s);
}

TEST(NewClientTest, OptionsApplyInOrderAndTheLaterWins) {
  auto first = std::make_shared<testing::CaptureLogger>();
  auto second = std::make_shared<testing::CaptureLogger>();
  auto settings = std::make_shared<HTTPClient>();
  auto token = NewStaticTokenProvider("t");
  RetryOptions retry;
  retry.MaxRetries = 7;

  // WithLogger stands at both ends of the list: options run from left to right, so second
  // overwrites first, and the options between them must survive that.
  auto c = NewClient("https://h.example", WithLogger(first), WithHTTPClient(settings), WithAuthProvider(token),
                     WithRetryOptions(retry), WithLogger(second));
  EXPECT_EQ(c->Logger, second);
  EXPECT_EQ(c->HTTPClient, settings);
  EXPECT_EQ(c->AuthProvider, token);
  EXPECT_EQ(c->RetryOpts.MaxRetries, 7);

  // The list form, and an option that takes a default away again.
  auto d = NewClient("https://h.example", std::vector<Option>{WithLogger(first), WithLogger(nullptr)});
  // WithLogger(nullptr) is a callable option that stores null. It differs from an empty Option,
  // which build() skips and which changes nothing.
  EXPECT_EQ(d->Logger, nullptr);
}

TEST(NewClientTest, CredentialsInstallALoginProviderWithSettingsOfItsOwn) {
  auto settings = std::make_shared<HTTPClient>();
  settings->Timeout = 5s;
  // The URL keeps its two slashes on the way to the login provider, so the check of login->BaseURL
  // proves that the provider trims for itself.
  auto c = NewClientWithCredentials("https://h.example//", "user", "pw", WithHTTPClient(settings));
  auto login = std::dynamic_pointer_cast<UsernamePasswordProvider>(c->AuthProvider);
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->BaseURL, "https://h.example");
  EXPECT_EQ(login->Username, "user");
  EXPECT_EQ(login->Password, "pw");
  EXPECT_EQ(c->HTTPClient, settings);
  ASSERT_NE(login->HTTPClient, nullptr);
  // The 5s settings go to the client alone. The login keeps a separate object with the default
  // 30s, so shortening the timeout of calls does not shorten the login's.
  EXPECT_NE(login->HTTPClient.get(), settings.get());
  EXPECT_EQ(login->HTTPClient->Timeout, 30s);
}

TEST(ClientCallTest, StaticProviderOptionReplacesTheLogin) {
  ScriptedServer server;
  // A single scripted reply has to serve both calls below.
  server.Script(kShowApp, {Reply(200, "[]")});
  // The option runs after build() has installed the login provider and replaces it, so its login
  // is never used. The two slashes check that the request target does not begin with "//".
  auto c = NewClientWithCredentials(server.BaseURL() + "//", "u", "p", WithAuthProvider(NewStaticTokenProvider("st")));
  ASSERT_THAT(call(*c), IsOk());
  ASSERT_THAT(call(*c), IsOk());
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2U);  // no login among them
  for (const auto& req : requests) {
    EXPECT_EQ(req.Target, kShowApp);
    EXPECT_EQ(req.GetHeader("Authorization"), "Bearer st");
  }
}

TEST(ClientCallTest, DefaultClientSendsNoCredentialsAndLogsNothing) {
  ScriptedServer server;
  server.Script(kShowApp, {Reply(200, "[]")});
  // Capturing starts before the client is made, so output from its construction would be caught as
  // well.
  testing::FdCapture stderrCapture;
  auto c = NewClient(server.BaseURL() + "/");
  ASSERT_THAT(call(*c), IsOk());
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].Target, kShowApp);
  // nullopt means that the header is absent, which is not the same as a header with an empty
  // value.
  EXPECT_EQ(requests[0].GetHeader("Authorization"), std::nullopt);
  EXPECT_EQ(stderrCapture.Text(), "");
}

TEST(ClientCallTest, EachTransportTakesTheCurrentSettings) {
  ScriptedServer server;
  // 503 is in the default list of retryable statuses, so every attempt fails and only MaxRetries
  // decides how many are made.
  server.Script(kShowApp, {Reply(503)});
  auto logger = std::make_shared<testing::CaptureLogger>();
  auto c = NewClient(server.BaseURL());
  auto ctx = Background(std::make_shared<testing::FakeClock>());  // retry waits take no time

  // Without retries the call makes one request and fails.
  c->RetryOpts.MaxRetries = 0;
  EXPECT_FALSE(call(*c, ctx));
  EXPECT_EQ(server.RequestCount(), 1U);

  // Two retries make three attempts, and the server's count goes from 1 to 1 + 3 = 4.
  c->RetryOpts.MaxRetries = 2;
  c->Logger = logger;
  EXPECT_FALSE(call(*c, ctx));
  EXPECT_EQ(server.RequestCount(), 4U);
  EXPECT_TRUE(logger->Contains("=== HTTP REQUEST ==="));

  // A status taken out of the list comes back as a response.
  c->RetryOpts.RetryableHTTPStatusCodes = {500};
  // With 503 off the list the first reply ends the call: one more request, 4 + 1 = 5, and a Result
  // that holds the response although its status is an error.
  auto resp = call(*c, ctx);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->StatusCode, 503);
  EXPECT_EQ(server.RequestCount(), 5U);
}

TEST(ClientCallTest, HTTPClientTimeoutBoundsEachAttempt) {
  testing::SilentListener silent;
  auto settings = std::make_shared<HTTPClient>();
  // The limit holds for each attempt: two attempts of 200 ms and a wait of 1 ms take about 0.4 s,
  // far below the 10 s allowed at the end. With the default of 30 s the test would fail.
  settings->Timeout = 200ms;
  RetryOptions retry;
  retry.MaxRetries = 1;
  // This test runs on the real clock, so both delays are cut to 1 ms to keep the wait between
  // attempts short.
  retry.InitialDelay = retry.MaxDelay = 1ms;
  auto c = NewClient(silent.URL("http", ""), WithHTTPClient(settings), WithRetryOptions(retry));
  auto start = std::chrono::steady_clock::now();
  auto resp = call(*c);
  EXPECT_THAT(resp, testing::MessageHasSubstr("giving up after 2 attempt(s)"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Counts what it is told.
class CountingObserver final : public CallObserver {
 public:
  void OnCallStart(const CallStart&) override { ++Calls; }
  void OnAttempt(const AttemptInfo&) override { ++Attempts; }
  void OnCallEnd(const CallEnd&) override {}
  // Atomic, so the counts hold whichever thread a callback runs on.
  std::atomic<int> Calls{0}, Attempts{0};
};

// A request that can never succeed (a header no attempt could send, a base URL
// with a query or a fragment, the controller's or the login's) fails the call
// at once, before anything is sent, logged, observed or retried.
TEST(ClientCallTest, RequestsThatCanNeverSucceedFailAtOnce) {
  ScriptedServer server;
  server.Script(kShowApp, {Reply(200, "[]")});
  // In the raw string \r\n is still a JSON escape. It becomes a real line break only when the
  // login reply is decoded, so here the bad token comes from a server and not from the caller.
  server.Script("/api/v1/login", {Reply(200, R"({"token":"t\r\nX-Injected: 1"})")});
  const std::string base = server.BaseURL();
  // The expected text names the header but does not repeat its value, which would be the token.
  const std::string refusedValue = R"(failed to create request: invalid header field value for "Authorization")";
  const auto token = [](std::string t) { return WithAuthProvider(NewStaticTokenProvider(std::move(t))); };
  const auto login = [](std::string loginBase) {
    return WithAuthProvider(std::make_shared<UsernamePasswordProvider>(std::move(loginBase), "u", "p"));
  };
  // The url passed in already has the call's path appended, as in "?x=1/api/v1/auth/ctrl/ShowApp",
  // which shows how the path would end up inside the query.
  const auto inBase = [](std::string what, std::string url) {
    return what + " in the base URL of \"" + url + "\": the path of every call would go into it";
  };
  struct Case {
    const char* name;
    std::string base;
    // A null Option is skipped by build(), so those cases keep the default provider.
    Option auth;
    std::string want;  // after "ShowApp failed: "
  } cases[] = {
      {"token with CR LF", base, token("t\r\nX-Injected: 1"), refusedValue},
      {"token with LF", base, token("t\n"), refusedValue},
      {"token with NUL", base, token(std::string("t\0u", 3)), refusedValue},
      {"token from the login with CR LF", base, login(base), refusedValue},
      {"base URL with a fragment", base + "/#", nullptr,
       "failed to create request: " + inBase("a fragment", base + "/#" + kShowApp)},
      {"base URL with a query", base + "?x=1", nullptr,
       "failed to create request: " + inBase("a query", base + "?x=1" + kShowApp)},
      {"login's base URL with a query", base, login(base + "/?a=b"),
       "failed to attach auth: failed to get token: " + inBase("a query", base + "/?a=b/api/v1/login")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves all cases, so its record is emptied to make the counts below belong to
    // this case.
    server.ClearRequests();
    auto logger = std::make_shared<testing::CaptureLogger>();
    auto observer = std::make_shared<CountingObserver>();
    auto clock = std::make_shared<testing::FakeClock>();
    auto client = NewClient(c.base, WithLogger(logger), WithObserver(observer), c.auth);
    testing::FdCapture stderrCapture;
    // Goes through the real operation and not call(), because the "ShowApp failed: " prefix is
    // part of the text checked.
    auto app = client->ShowApp(Background(clock), AppKey{.Organization = "kob2"}, "EU");
    EXPECT_THAT(app, HasMessage("ShowApp failed: " + c.want));
    // Only requests to ShowApp are counted: in the case with a bad token from the login, the login
    // request itself does reach the server.
    EXPECT_EQ(server.Requests(kShowApp).size(), 0U);
    EXPECT_EQ(observer->Calls, 0);
    EXPECT_EQ(observer->Attempts, 0);
    // No sleep on the clock means that no retry was waited for.
    EXPECT_THAT(clock->Sleeps(), IsEmpty());
    EXPECT_THAT(logger->Messages(), IsEmpty());
    EXPECT_EQ(stderrCapture.Text(), "");
  }
}

TEST(ClientTest, LogfFormatsThroughTheLoggerWhenThereIsOne) {
  Client c;
  c.logf("nothing {}", 1);  // no logger: no effect, no crash
  auto logger = std::make_shared<testing::CaptureLogger>();
  c.Logger = logger;
  // The list checked below has exactly one message, so it also proves that the call without a
  // logger left nothing behind to be delivered later.
  c.logf("App {}/{} created, {} rules", "org", std::string("name"), 2);
  EXPECT_THAT(logger->Messages(), ElementsAre("App org/name created, 2 rules"));
}

}  // namespace
}  // namespace tolvane
