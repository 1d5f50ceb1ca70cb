// The authentication providers against a real loopback server: the header they
// set, the login request, the cached token and its renewal, refused and failing
// logins, bounded replies, and concurrent callers sharing one login.

#include "tolvane/v2/auth.hpp"

#include "tolvane/v2/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tolvane/emulator/emulator.hpp"
#include "internal/http/transport.hpp"
#include "testing/matchers.hpp"
#include "testing/scripted_server.hpp"
#include "tolvane/v2/testing/fake_clock.hpp"

namespace tolvane {
namespace {

using namespace tolvane::testing::matchers;
using tolvane::testing::Reply;
using tolvane::testing::ScriptedServer;
using namespace std::chrono_literals;

constexpr const char* kLogin = "/api/v1/login";

// Attaches credentials to a fresh request: the Authorization header it got,
// "(none)", or "error: " and the error's text.
std::string attach(AuthProvider& provider, const Context& ctx = Background()) {
  Request req("POST", "http://127.0.0.1/api/v1/auth/ctrl/ShowApp", "{}");
  if (auto err = provider.Attach(ctx, req)) return "error: " + err.Message();
  return req.GetHeader("Authorization").value_or("(none)");
}

// Every run of digits as "N", for comparing texts that carry timings.
std::string withoutNumbers(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit) {
      out.push_back(c);
    } else if (out.empty() || out.back() != 'N') {
      out.push_back('N');
    }
  }
  return out;
}

TEST(StaticTokenProviderTest, SetsOrLeavesTheHeader) {
  struct Case {
    std::string token;
    std::optional<std::string> earlier;  // Authorization already on the request
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"abc", std::nullopt, "Bearer abc"},
      {"abc", "Bearer old", "Bearer abc"},  // replaced, not added
      {"", std::nullopt, std::nullopt},
      {"", "Basic x", "Basic x"},  // an empty token leaves the request alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto provider = NewStaticTokenProvider(c.token);
    EXPECT_EQ(provider->Token, c.token);
    Request req("POST", "http://127.0.0.1/x");
    if (c.earlier) req.SetHeader("Authorization", *c.earlier);
    EXPECT_FALSE(provider->Attach(Background(), req));
    EXPECT_EQ(req.GetHeader("Authorization"), c.want);
    EXPECT_EQ(req.Header.size(), c.want ? 1U : 0U);
  }
  Request req("POST", "http://127.0.0.1/x");
  EXPECT_FALSE(NoAuthProvider().Attach(Background(), req));
  EXPECT_THAT(req.Header, IsEmpty());
}

class LoginProviderTest : public ::testing::Test {
 protected:
  std::shared_ptr<UsernamePasswordProvider> provider(const std::string& password = "p") {
    return NewUsernamePasswordProvider(server.BaseURL() + "//", "u", password, nullptr, clock);
  }
  std::size_t logins() const { return server.Requests(kLogin).size(); }

  ScriptedServer server;
  std::shared_ptr<tolvane::testing::FakeClock> clock = std::make_shared<tolvane::testing::FakeClock>();
};

TEST_F(LoginProviderTest, LogsInOnceAndSendsExactlyTheLoginRequest) {
  server.Script(kLogin, {Reply(200, R"({"token":"tok-1","expires":"ignored"})")});
  auto p = provider();
  EXPECT_EQ(p->BaseURL, server.BaseURL());
  ASSERT_NE(p->HTTPClient, nullptr);
  EXPECT_EQ(p->HTTPClient->Timeout, 30s);

  EXPECT_EQ(attach(*p), "Bearer tok-1");
  clock->Advance(59min + 59s);
  EXPECT_EQ(attach(*p), "Bearer tok-1");

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1U);
  const auto& login = requests[0];
  EXPECT_EQ(login.Method, "POST");
  EXPECT_EQ(login.Target, "/api/v1/login");
  EXPECT_EQ(login.Body, R"({"password":"p","username":"u"})");
  EXPECT_EQ(login.GetHeader("Content-Type"), "application/json");
  EXPECT_EQ(login.HeaderCount("Content-Type"), 1U);
  EXPECT_EQ(login.GetHeader("Accept"), std::nullopt);
  EXPECT_EQ(login.GetHeader("Authorization"), std::nullopt);
}

TEST_F(LoginProviderTest, LogsInAgainAfterTheHourOrWhenInvalidated) {
  server.Script(kLogin, {Reply(200, R"({"token":"tok-1"})"), Reply(200, R"({"token":"tok-2"})"),
                         Reply(200, R"({"token":"tok-3"})")});
  auto p = provider();
  EXPECT_EQ(attach(*p), "Bearer tok-1");
  clock->Advance(1h);  // the expiry itself no longer counts as valid
  EXPECT_EQ(attach(*p), "Bearer tok-2");
  EXPECT_EQ(logins(), 2U);

  p->InvalidateToken();
  EXPECT_EQ(attach(*p), "Bearer tok-3");
  EXPECT_EQ(attach(*p), "Bearer tok-3");
  EXPECT_EQ(logins(), 3U);
}

// A 401 drops the token its call carried and no other: not one that another
// caller fetched since, not the cache when the call carried something else.
TEST_F(LoginProviderTest, UnauthorizedDropsOnlyTheTokenTheCallCarried) {
  server.Script(kLogin, {Reply(200, R"({"token":"tok-1"})"), Reply(200, R"({"token":"tok-2"})"),
                         Reply(200, R"({"token":"tok-3"})")});
  auto p = provider();
  auto carrying = [](const char* authorization) {
    Request req("POST", "http://127.0.0.1/api/v1/auth/ctrl/ShowApp", "{}");
    if (authorization != nullptr) req.SetHeader("Authorization", authorization);
    return req;
  };
  EXPECT_EQ(attach(*p), "Bearer tok-1");
  for (const char* other : {"Bearer tok-0", "Basic tok-1", "tok-1", static_cast<const char*>(nullptr)}) {
    p->OnUnauthorized(carrying(other));
  }
  EXPECT_EQ(attach(*p), "Bearer tok-1");
  EXPECT_EQ(logins(), 1U);

  p->InvalidateToken();
  EXPECT_EQ(attach(*p), "Bearer tok-2");
  p->OnUnauthorized(carrying("Bearer tok-1"));  // a late answer to a call made before
  EXPECT_EQ(attach(*p), "Bearer tok-2");
  EXPECT_EQ(logins(), 2U);

  p->OnUnauthorized(carrying("Bearer tok-2"));
  EXPECT_EQ(attach(*p), "Bearer tok-3");
  EXPECT_EQ(logins(), 3U);
}

// Through a Client, against a controller whose tokens end before the hour:
// the call that meets the ended token fails as before, the next logs in again.
TEST(LoginRenewalTest, ACallAfterAnEndedTokenLogsInAgain) {
  emulator::EmulatorOptions options;
  options.Username = "u";
  options.Password = "p";
  options.TokenTTL = 500ms;
  emulator::Emulator emu(options);
  ASSERT_FALSE(emu.Start());
  auto client = NewClientWithCredentials(emu.BaseURL(), "u", "p");
  const AppKey org{.Organization = "kob2"};

  ASSERT_TRUE(client->ShowApps(Background(), org, "EU"));
  std::this_thread::sleep_for(600ms);  // the controller ends the token
  auto refused = client->ShowApps(Background(), org, "EU");
  ASSERT_FALSE(refused);
  const auto* apiErr = As<APIError>(refused.error());
  ASSERT_NE(apiErr, nullptr);
  EXPECT_EQ(apiErr->StatusCode, 401);
  EXPECT_THAT(refused.error().Message(), StartsWith("API error: {\"status_code\":401"));
  EXPECT_EQ(emu.RequestCount("/api/v1/login"), 1);

  EXPECT_TRUE(client->ShowApps(Background(), org, "EU"));
  EXPECT_EQ(emu.RequestCount("/api/v1/login"), 2);
}

// A seeded token that the controller refuses is dropped like a login's: the
// call that carried it fails, the next one logs in.
TEST(LoginRenewalTest, ASeededTokenTheControllerRefusesIsDropped) {
  emulator::EmulatorOptions options;
  options.Username = "u";
  options.Password = "p";
  emulator::Emulator emu(options);
  ASSERT_FALSE(emu.Start());
  auto provider = NewUsernamePasswordProvider(emu.BaseURL(), "u", "p");
  const std::string seeded = "seeded-3f9a7c";
  provider->SeedToken({seeded, std::chrono::system_clock::now() + 30min});
  auto client = NewClient(emu.BaseURL(), WithAuthProvider(provider));
  const AppKey org{.Organization = "kob2"};

  auto refused = client->ShowApps(Background(), org, "EU");
  ASSERT_FALSE(refused);
  const auto* apiErr = As<APIError>(refused.error());
  ASSERT_NE(apiErr, nullptr);
  EXPECT_EQ(apiErr->StatusCode, 401);
  EXPECT_THAT(refused.error().Message(), Not(HasSubstr(seeded)));
  EXPECT_EQ(emu.RequestCount("/api/v1/login"), 0);
  EXPECT_EQ(provider->CurrentToken(), std::nullopt);

  EXPECT_TRUE(client->ShowApps(Background(), org, "EU"));
  EXPECT_EQ(emu.RequestCount("/api/v1/login"), 1);
  auto current = provider->CurrentToken();
  ASSERT_TRUE(current);
  EXPECT_NE(current->Token, seeded);
}

TEST_F(LoginProviderTest, RefusedLoginFailsAndIsTriedAgainNextTime) {
  server.Script(kLogin, {Reply(401, R"({"message":"invalid credentials"})"), Reply(200, R"({"token":"t"})")});
  auto p = provider("s3cret-pw");
  EXPECT_EQ(attach(*p),
            R"(error: failed to get token: login failed with status 401: {"message":"invalid credentials"})");
  EXPECT_EQ(attach(*p), "Bearer t");
  EXPECT_EQ(logins(), 2U);
}

TEST_F(LoginProviderTest, FailedLoginKeepsAnExpiredCacheUnused) {
  server.Script(kLogin, {Reply(200, R"({"token":"old"})"), Reply(403, "no"), Reply(200, R"({"token":"new"})")});
  auto p = provider();
  EXPECT_EQ(attach(*p), "Bearer old");
  clock->Advance(2h);
  EXPECT_EQ(attach(*p), "error: failed to get token: login failed with status 403: no");
  EXPECT_EQ(attach(*p), "Bearer new");
}

TEST_F(LoginProviderTest, EmptyTokenAddsNoHeaderAndCountsAsNone) {
  server.Script(kLogin, {Reply(200, R"({"other":1})"), Reply(200, R"({"token":""})"), Reply(200, R"({"token":"t"})")});
  auto p = provider();
  EXPECT_EQ(attach(*p), "(none)");
  EXPECT_EQ(attach(*p), "(none)");
  EXPECT_EQ(attach(*p), "Bearer t");
  EXPECT_EQ(logins(), 3U);
}

TEST_F(LoginProviderTest, UnreadableSuccessBodyIsAParseError) {
  for (const std::string body : {"not json", "[1,2]", R"({"token":5})", R"({"token":"a"} trailing)"}) {
    SCOPED_TRACE(body);
    server.Script(kLogin, {Reply(200, body)});
    EXPECT_THAT(attach(*provider()), StartsWith("error: failed to get token: error parsing JSON (status 200): "));
  }
}

TEST_F(LoginProviderTest, TransportFailureComesBackUnchangedBehindThePrefix) {
  tolvane::testing::RefusedPort refused;
  auto p = NewUsernamePasswordProvider(refused.URL(""), "u", "s3cret-pw", nullptr, clock);
  Request req("POST", "http://127.0.0.1/x");
  Error err = p->Attach(Background(), req);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("failed to get token: "));
  EXPECT_THAT(err.Message(), Not(HasSubstr("s3cret-pw")));
  // The sending error itself, with nothing of the provider's around it.
  Request login("POST", refused.URL("/api/v1/login"), "{}");
  auto direct = internal::http::SendOnce(Background(), login, HTTPClient{});
  ASSERT_FALSE(direct);
  EXPECT_EQ(withoutNumbers(err.Unwrap().Message()), withoutNumbers(direct.error().Message()));
}

TEST_F(LoginProviderTest, LoginIsBoundedByItsOwnTimeoutAndAnEndedContextStartsNone) {
  server.Script(kLogin, {tolvane::testing::Stall()});
  auto settings = std::make_shared<HTTPClient>();
  settings->Timeout = 200ms;
  auto p = NewUsernamePasswordProvider(server.BaseURL(), "u", "p", settings, clock);
  EXPECT_EQ(p->HTTPClient, settings);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(attach(*p), StartsWith("error: failed to get token: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A caller whose context has ended starts no login.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(attach(*provider(), ctx), "error: failed to get token: context canceled");
  EXPECT_EQ(logins(), 1U);
}

// A caller waiting behind another's slow login gives up when its own context
// ends, not when the login does.
TEST_F(LoginProviderTest, WaitBehindARunningLoginEndsWithTheCallersContext) {
  server.Script(kLogin, {Reply(200, R"({"token":"slow"})").WithDelay(1500ms)});
  auto p = provider();
  std::thread first([&] { EXPECT_EQ(attach(*p), "Bearer slow"); });
  while (logins() == 0) std::this_thread::sleep_for(1ms);  // the login is under way

  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(attach(*p, ctx), "error: failed to get token: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  canceller.join();
  first.join();
  EXPECT_EQ(attach(*p), "Bearer slow");  // the login that went on is cached
  EXPECT_EQ(logins(), 1U);
}

// Callers that wait while a login runs get its outcome, its error included,
// instead of queueing up for logins of their own.
TEST_F(LoginProviderTest, CallersWaitingBehindAFailingLoginShareItsError) {
  server.Script(kLogin, {tolvane::testing::Stall()});
  auto settings = std::make_shared<HTTPClient>();
  settings->Timeout = 400ms;
  auto p = NewUsernamePasswordProvider(server.BaseURL(), "u", "p", settings, clock);
  constexpr int kThreads = 6;
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { got[i] = attach(*p); });
  for (auto& t : threads) t.join();
  // One login's time, not six in a row.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1600ms);
  EXPECT_EQ(logins(), 1U);
  for (const auto& text : got) {
    EXPECT_THAT(text, StartsWith("error: failed to get token: POST " + server.URL(kLogin) + ": Operation timed out"));
  }

  // The failure is not cached: the next caller logs in again.
  server.Script(kLogin, {Reply(200, R"({"token":"t"})")});
  EXPECT_EQ(attach(*p), "Bearer t");
  EXPECT_EQ(logins(), 2U);
}

// A stuck login is sent once, whoever waits for it and whenever they leave:
// its starter and the others with short contexts leave with their own
// context's error, those that stay get the login's outcome when its timeout
// ends it, and nobody waits longer than that one login.
TEST_F(LoginProviderTest, AStuckLoginIsSentOnceAndBoundsEveryWait) {
  server.Script(kLogin, {tolvane::testing::Stall()});
  constexpr auto kLoginTimeout = 400ms;
  auto settings = std::make_shared<HTTPClient>();
  settings->Timeout = kLoginTimeout;
  auto p = NewUsernamePasswordProvider(server.BaseURL(), "u", "p", settings, clock);

  // The first starts the login; the last has no deadline.
  const std::vector<std::optional<std::chrono::milliseconds>> deadlines = {100ms, 50ms,  200ms,
                                                                           300ms, 800ms, std::nullopt};
  std::vector<std::string> got(deadlines.size());
  std::vector<std::chrono::steady_clock::duration> waited(deadlines.size());
  auto call = [&](std::size_t i) {
    Context ctx = Background();
    CancelFunc cancel = [] {};
    if (deadlines[i]) std::tie(ctx, cancel) = WithTimeout(Background(), *deadlines[i]);
    const auto start = std::chrono::steady_clock::now();
    got[i] = attach(*p, ctx);
    waited[i] = std::chrono::steady_clock::now() - start;
    cancel();
  };
  std::vector<std::thread> threads;
  threads.emplace_back(call, 0);
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  for (std::size_t i = 1; i < deadlines.size(); ++i) threads.emplace_back(call, i);
  for (auto& t : threads) t.join();

  EXPECT_EQ(logins(), 1U);
  const std::string timedOut = "error: failed to get token: POST " + server.URL(kLogin) + ": Operation timed out";
  for (std::size_t i = 0; i < deadlines.size(); ++i) {
    SCOPED_TRACE(i);
    if (deadlines[i] && *deadlines[i] < kLoginTimeout) {
      EXPECT_EQ(got[i], "error: failed to get token: context deadline exceeded");
    } else {
      EXPECT_THAT(got[i], StartsWith(timedOut));
    }
    // One login's time (with room for a slow machine), not one after another.
    EXPECT_LT(waited[i], kLoginTimeout + 200ms);
  }
}

// A login that every caller has left runs on to its end and fills the cache.
TEST_F(LoginProviderTest, ALoginEveryCallerLeftStillFillsTheCache) {
  server.Script(kLogin, {Reply(200, R"({"token":"late"})").WithDelay(300ms)});
  auto p = provider();
  for (auto deadline : {20ms, 50ms}) {
    auto [ctx, cancel] = WithTimeout(Background(), deadline);
    EXPECT_EQ(attach(*p, ctx), "error: failed to get token: context deadline exceeded");
  }
  EXPECT_EQ(p->CurrentToken(), std::nullopt);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!p->CurrentToken() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(attach(*p), "Bearer late");
  EXPECT_EQ(logins(), 1U);
}

// Destroying the provider ends its login in flight at once instead of after
// the login's 30-second timeout.
TEST_F(LoginProviderTest, DestroyingTheProviderEndsItsLoginInFlight) {
  server.Script(kLogin, {tolvane::testing::Stall()});
  auto p = provider();
  ASSERT_EQ(p->HTTPClient->Timeout, 30s);
  {
    auto [ctx, cancel] = WithTimeout(Background(), 50ms);
    EXPECT_EQ(attach(*p, ctx), "error: failed to get token: context deadline exceeded");
  }
  ASSERT_EQ(logins(), 1U);
  const auto start = std::chrono::steady_clock::now();
  p.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Seconds from now on the wall clock to t.
double secondsUntil(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t - std::chrono::system_clock::now()).count();
}

// A token kept elsewhere is used until its wall-clock expiry, at most for the
// token's lifetime; CurrentToken gives back the token in use and its expiry.
TEST_F(LoginProviderTest, ASeededTokenIsUsedUntilItsExpiryAndCurrentTokenShowsIt) {
  server.Script(kLogin, {Reply(200, R"({"token":"tok-1"})")});
  auto p = provider();
  EXPECT_EQ(p->CurrentToken(), std::nullopt);
  const auto now = std::chrono::system_clock::now();
  const std::vector<TokenState> ignored = {{"", now + 10min}, {"old", now - 1s}, {"old", {}}};
  for (const auto& seed : ignored) p->SeedToken(seed);
  EXPECT_EQ(p->CurrentToken(), std::nullopt);

  p->SeedToken({"seeded", now + 10min});
  EXPECT_EQ(attach(*p), "Bearer seeded");
  EXPECT_EQ(logins(), 0U);
  auto current = p->CurrentToken();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Token, "seeded");
  EXPECT_NEAR(secondsUntil(current->Expiry), 600, 5);

  clock->Advance(10min);  // the seeded expiry, on the provider's clock
  EXPECT_EQ(p->CurrentToken(), std::nullopt);
  EXPECT_EQ(attach(*p), "Bearer tok-1");
  EXPECT_EQ(logins(), 1U);
  current = p->CurrentToken();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Token, "tok-1");
  EXPECT_NEAR(secondsUntil(current->Expiry), 3600, 5);

  for (const auto& seed : ignored) p->SeedToken(seed);  // the cache stays as it was
  EXPECT_EQ(p->CurrentToken()->Token, "tok-1");
  p->SeedToken({"long", now + 5h});
  EXPECT_EQ(attach(*p), "Bearer long");
  EXPECT_NEAR(secondsUntil(p->CurrentToken()->Expiry), 3600, 5);
  EXPECT_EQ(logins(), 1U);
}

// The login reply is bounded too: a success body by the settings' limit, the
// reply of a refusal in the error text by its first 4 KiB.
TEST_F(LoginProviderTest, LoginRepliesAreBounded) {
  auto settings = std::make_shared<HTTPClient>();
  settings->MaxResponseBodySize = 64 * 1024;
  auto p = NewUsernamePasswordProvider(server.BaseURL(), "u", "p", settings, clock);
  server.Script(kLogin, {tolvane::testing::EndlessReply(200, std::string(8192, ' '))});
  EXPECT_EQ(attach(*p), "error: failed to get token: POST " + server.URL(kLogin) +
                            ": response body exceeds the limit of 65536 bytes (HTTPClient::MaxResponseBodySize)");

  server.Script(kLogin, {Reply(401, std::string(10000, 'r'))});
  EXPECT_EQ(attach(*p), "error: failed to get token: login failed with status 401: " + std::string(4096, 'r') +
                            " [reply cut at 4 KiB]");
  server.Script(kLogin, {Reply(401, std::string(4096, 'r'))});
  EXPECT_EQ(attach(*p), "error: failed to get token: login failed with status 401: " + std::string(4096, 'r'));
}

TEST_F(LoginProviderTest, ConcurrentCallersShareOneLogin) {
  server.Script(kLogin, {Reply(200, R"({"token":"shared"})").WithDelay(50ms)});
  auto p = provider();
  constexpr int kThreads = 16;
  constexpr int kCalls = 50;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kCalls; ++j) {
        if (attach(*p) != "Bearer shared") ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(logins(), 1U);
}

}  // namespace
}  // namespace tolvane
