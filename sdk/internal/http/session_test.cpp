// The libcurl binding and SendOnce: one attempt, as the server sees it and as
// the caller gets it back, with the failure modes of a real connection.

#include "internal/http/session.hpp"

#include "internal/http/multiplex_lane.hpp"
#include "internal/http/transport.hpp"
#include "testing/matchers.hpp"
#include "testing/perform.hpp"
#include "testing/scripted_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <type_traits>

namespace tolvane::internal::http {
namespace {

using namespace std::chrono_literals;
using namespace tolvane::testing::matchers;
using tolvane::testing::CutOffReply;
using tolvane::testing::Perform;
using tolvane::testing::Reply;
using tolvane::testing::ScriptedServer;
using tolvane::testing::SilentListener;

// Perform takes only what the check made.
static_assert(!std::is_constructible_v<ValidatedRequest, const Request&>);

Request post(std::string url, std::optional<std::string> body = "{}") {
  Request req("POST", std::move(url), std::move(body));
  req.SetHeader("Content-Type", "application/json");
  return req;
}

// Compares the exchange from both ends: first the response as the caller gets it, then the request
// as the server recorded it.
TEST(SendOnceTest, SendsTheHeadersExactlyAsGivenAndReturnsTheOpenBody) {
  ScriptedServer server;
  server.Script("/api/v1/login", {Reply(200, R"({"token":"t"})").WithHeader("X-Id", "7")});
  Request req = post(server.URL("/api/v1/login"), R"({"password":"p","username":"u"})");
  auto resp = SendOnce(Background(), req, HTTPClient{});
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->GetHeader("X-Id"), "7");
  // Fatal on failure, because the next line dereferences the body.
  ASSERT_TRUE(resp->body);
  EXPECT_EQ(ReadAll(*resp->body).data, R"({"token":"t"})");

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Body, R"({"password":"p","username":"u"})");
  EXPECT_EQ(seen[0].GetHeader("Content-Type"), "application/json");
  // Nothing of libcurl's own defaults: no Accept, no Expect, no Authorization.
  EXPECT_FALSE(seen[0].GetHeader("Accept"));
  EXPECT_FALSE(seen[0].GetHeader("Expect"));
  EXPECT_FALSE(seen[0].GetHeader("Authorization"));
}

TEST(SendOnceTest, FailsWithoutRetryingAndKeepsTheContextsError) {
  ScriptedServer server;
  // 503 is a status that retrying clients commonly repeat, so a request count of 1 shows that
  // SendOnce stops after a single attempt.
  server.Script("/x", {Reply(503)});
  auto resp = SendOnce(Background(), post(server.URL("/x")), HTTPClient{});
  ASSERT_THAT(resp, IsOk());  // a status is not a failure of the exchange
  EXPECT_EQ(resp->StatusCode, 503);
  EXPECT_EQ(server.RequestCount(), 1u);

  // The IPv6 bracket is never closed, so the URL does not parse. The message is Validate's bare
  // parse error, without the "POST {url}: " prefix that a failed transfer gets.
  EXPECT_THAT(SendOnce(Background(), post("http://[::1"), HTTPClient{}),
              HasMessage("parse \"http://[::1\": Bad IPv6 address"));

  // The context has ended before the call starts. The result must be the context's own error, and
  // the count still being 1 from the 503 exchange shows that nothing more reached the server.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_THAT(SendOnce(ctx, post(server.URL("/x")), HTTPClient{}), IsError(Canceled));
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(SessionTest, BodyCutOffAfterTheHeadersIsAResponseWhoseReadFails) {
  ScriptedServer server;
  server.Script("/x", {CutOffReply(200, R"({"a":)", 50)});
  Session session(HTTPClient{});
  auto resp = Perform(session, Background(), post(server.URL("/x")));
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->StatusCode, 200);
  ReadResult r = ReadAll(*resp->body);
  EXPECT_EQ(r.data, R"({"a":)");
  EXPECT_THAT(r.err, HasMessage("transfer closed with 45 bytes remaining to read"));
}

TEST(SessionTest, ResetConnectionIsATransportError) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    ScriptedServer server(ScriptedServer::Options{.TLS = tls});
    server.Script("/x", {tolvane::testing::ResetConnection()});
    HTTPClient settings;
    settings.CAPem = server.CertificatePEM();
    Session session(settings);
    auto resp = Perform(session, Background(), post(server.URL("/x")));
    EXPECT_THAT(resp, HasMessage("POST " + server.URL("/x") + ": Recv failure: Connection reset by peer"));
  }
}

TEST(SessionTest, RedirectsAreFollowedWithMethodBodyAndCredentials) {
  ScriptedServer server;
  server.Script("/old", {Reply(307).WithHeader("Location", "/new")});
  server.Script("/new", {Reply(200, "{}")});
  Request req = post(server.URL("/old"), R"({"k":1})");
  req.SetHeader("Authorization", "Bearer t");
  Session session(HTTPClient{});
  auto resp = Perform(session, Background(), req);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->GetHeader("Location"), "");  // the headers are the final reply's
  auto seen = server.Requests("/new");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Body, R"({"k":1})");
  EXPECT_EQ(seen[0].GetHeader("Authorization"), "Bearer t");
}

// What the headers promise of redirects: a 307/308 keeps method and body, a
// 301/302/303 turns a POST into a GET without body, and credentials go only to
// the host (and port) the request was made for.
TEST(SessionTest, RedirectsKeepCredentialsOnTheirHost) {
  ScriptedServer other;
  other.Script("/new", {Reply(200, "{}")});
  struct Row {
    int status;
    bool sameHost;
    const char* wantMethod;
    bool wantBody;
  };
  for (const Row& row : {Row{307, false, "POST", true}, Row{308, false, "POST", true}, Row{302, false, "GET", false},
                         Row{301, true, "GET", false}, Row{303, true, "GET", false}}) {
    SCOPED_TRACE(row.status);
    ScriptedServer server;
    server.Script("/new", {Reply(200, "{}")});
    ScriptedServer& target = row.sameHost ? server : other;
    target.ClearRequests();
    server.Script("/old", {Reply(row.status).WithHeader("Location", target.URL("/new"))});
    Request req = post(server.URL("/old"), R"({"k":1})");
    req.SetHeader("Authorization", "Bearer t");
    Session session(HTTPClient{});
    ASSERT_THAT(Perform(session, Background(), req), IsOk());
    auto seen = target.Requests("/new");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Method, row.wantMethod);
    EXPECT_EQ(!seen[0].Body.empty(), row.wantBody);
    EXPECT_EQ(seen[0].GetHeader("Authorization").has_value(), row.sameHost);
  }
}

// No request follows a redirect from https down to http, and the login's
// request (its body holds the password) follows none to another scheme, host
// or port; a redirect on its own origin is still followed.
TEST(SessionTest, RedirectsThatWouldLeakAreRefused) {
  ScriptedServer tls(ScriptedServer::Options{.TLS = true});
  ScriptedServer plain;
  ScriptedServer other;
  for (ScriptedServer* s : {&tls, &plain, &other}) s->Script("/new", {Reply(200, R"({"token":"t"})")});
  const std::string otherHost = "http://localhost:" + std::to_string(plain.Port()) + "/new";
  struct Case {
    const char* name;
    ScriptedServer* from;
    std::string location;
    bool login;
    std::string wantRefusal;  // "" for followed
  } cases[] = {
      {"call from https to http", &tls, plain.URL("/new"), false, "from https to http"},
      {"login from https to http", &tls, plain.URL("/new"), true, "from https to http"},
      {"login to another host", &plain, otherHost, true, "to another scheme, host or port"},
      {"login to another port", &plain, other.URL("/new"), true, "to another scheme, host or port"},
      {"login on its own origin", &plain, "/new", true, ""},
      {"call to another host", &plain, other.URL("/new"), false, ""},
  };
  HTTPClient settings;
  settings.CAPem = tls.CertificatePEM();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (ScriptedServer* s : {&tls, &plain, &other}) s->ClearRequests();
    c.from->Script("/old", {Reply(307).WithHeader("Location", c.location)});
    Request req = post(c.from->URL("/old"), R"({"password":"secret"})");
    Session session(settings);
    auto resp = c.login ? SendOnce(Background(), req, settings) : Perform(session, Background(), req);
    const std::size_t followed = plain.Requests("/new").size() + other.Requests("/new").size();
    if (c.wantRefusal.empty()) {
      ASSERT_THAT(resp, IsOk());
      EXPECT_EQ(resp->StatusCode, 200);
      EXPECT_EQ(followed, 1u);
      continue;
    }
    EXPECT_THAT(resp, MessageHasSubstr("POST " + c.from->URL("/old") + ": refused to follow a redirect " +
                                       c.wantRefusal));
    EXPECT_EQ(followed, 0u);
  }
}

// A value may hold any byte but a control character other than the tab,
// wherever in the value it stands (values are checked eight bytes at a time).
TEST(SessionTest, HeaderValuesWithControlCharactersAreNeverSent) {
  ScriptedServer server;
  const std::string url = server.URL("/x");
  const std::string refused = "invalid header field value for \"Authorization\"";
  using namespace std::string_literals;
  const struct Case {
    std::string Value;
    bool Sent;
  } cases[] = {
      {"Bearer t\r\nX-Injected: 1", false},
      {"Bearer 0123456789abcdef", true},
      {"Bearer \t0123456789\tabcdef\t", true},
      {"Bearer caf\xC3\xA9 \xFF\x80 ~~~~~~~~", true},
      {"\nBearer 0123456789abcdef", false},
      {"Bearer 0\n123456789abcdef", false},
      {"Bearer 01234567\x7Fzyxwvuts", false},
      {"Bearer 0123456789abcdef\x1F", false},
      {"Bearer 0123456789abcde"s + '\0', false},
  };
  Session session(HTTPClient{});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Value));
    const std::size_t before = server.RequestCount();
    Request req = post(url);
    req.SetHeader("Authorization", c.Value);
    auto resp = Perform(session, Background(), req);
    if (c.Sent) {
      EXPECT_THAT(resp, IsOk());
      EXPECT_EQ(server.RequestCount(), before + 1);
    } else {
      EXPECT_THAT(resp, HasMessage(refused));
      EXPECT_EQ(server.RequestCount(), before);
    }
  }
}

// Methods and header names are RFC 9110 tokens: ASCII letters, digits and a
// few marks, nothing else.
TEST(SessionTest, MethodsAndHeaderNamesMustBeTokens) {
  ScriptedServer server;
  const std::string url = server.URL("/x");
  struct Case {
    std::string Method;
    std::string Header;
    std::string Want;  // empty: sent
  };
  const Case cases[] = {
      {"POST", "X-Id_0.9~!#$%&'*+^`|z", ""},
      {"PURGE", "x-id", ""},
      {"GE T", "X-Id", "invalid method \"GE T\""},
      {"GET\xE9", "X-Id", "invalid method \"GET\xE9\""},
      {"POST", "X Id", "invalid header field name \"X Id\""},
      {"POST", "X:Id", "invalid header field name \"X:Id\""},
      {"POST", "X-\xC3\xA9", "invalid header field name \"X-\xC3\xA9\""},
      {"POST", "", "invalid header field name \"\""},
  };
  Session session(HTTPClient{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Header);
    const std::size_t before = server.RequestCount();
    Request req(c.Method, url, "{}");
    req.Header.emplace_back(c.Header, "v");
    auto resp = Perform(session, Background(), req);
    if (c.Want.empty()) {
      EXPECT_THAT(resp, IsOk());
      EXPECT_EQ(server.RequestCount(), before + 1);
    } else {
      EXPECT_THAT(resp, HasMessage(c.Want));
      EXPECT_EQ(server.RequestCount(), before);
    }
  }
}

TEST(SessionTest, PooledConnectionIsReusedUntilClosed) {
  ScriptedServer server;
  server.Script("/x", {Reply(200, "{}")});
  Session session(HTTPClient{});
  ASSERT_THAT(Perform(session, Background(), post(server.URL("/x"))), IsOk());
  ASSERT_THAT(Perform(session, Background(), post(server.URL("/x"))), IsOk());
  session.CloseIdleConnections();
  ASSERT_THAT(Perform(session, Background(), post(server.URL("/x"))), IsOk());
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].RemotePort, seen[1].RemotePort);
  EXPECT_NE(seen[1].RemotePort, seen[2].RemotePort);
}

// A session keeps its handle, and its connection, from request to request:
// the method, body and URL of one must not reach the next, not even after a
// kept connection that ended under a request (which libcurl would send again
// by itself, and the session does not let it).
TEST(SessionTest, EachRequestOfAKeptSessionGoesOutAsItsOwn) {
  ScriptedServer server;
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "PURGE"}) {
    for (const char* path : {"/a", "/b"}) server.Script(method, path, {Reply(200, "{}")});
  }
  server.Script("/old", {Reply(307).WithHeader("Location", "/new")});
  server.Script("/new", {Reply(200, "{}")});
  server.Script("/closes", {tolvane::testing::CloseConnection(), Reply(200, "{}")});
  struct Step {
    const char* Method;
    const char* Path;
    std::optional<std::string> Body;
    const char* Reaches;  // the path of the last request the server sees
    std::optional<std::string> ContentLength;
    bool NewConnection = false;  // the server saw it on another connection than the request before
    std::string Error = {};      // what the request fails with ("": a response)
  };
  const Step steps[] = {
      {"POST", "/a", R"({"k":1})", "/a", "7", true},
      {"HEAD", "/a", std::nullopt, "/a", std::nullopt},
      {"POST", "/b", std::nullopt, "/b", "0"},
      {"GET", "/b", std::nullopt, "/b", std::nullopt},
      {"PURGE", "/b", std::nullopt, "/b", std::nullopt},
      {"GET", "/a", std::nullopt, "/a", std::nullopt},
      {"PUT", "/a", "xy", "/a", "2"},
      {"DELETE", "/a", std::nullopt, "/a", std::nullopt},
      {"POST", "/old", "{}", "/new", "2"},
      {"POST", "/a", "{}", "/a", "2"},
      {"HEAD", "/b", std::nullopt, "/b", std::nullopt},
      {"DELETE", "/b", "z", "/b", "1"},
      // Sent on the kept connection, which then closes: libcurl's resend on
      // a new one is refused, and the next request has that one no longer.
      {"POST", "/closes", "{}", "/closes", "2", false, "Empty reply from server"},
      {"GET", "/b", std::nullopt, "/b", std::nullopt, true},
  };
  Session session(HTTPClient{});
  int lastPort = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.Method) + " " + step.Path);
    server.ClearRequests();
    auto resp = Perform(session, Background(), Request(step.Method, server.URL(step.Path), step.Body));
    auto seen = server.Requests();
    if (!step.Error.empty()) {
      EXPECT_THAT(resp, HasMessage(std::string(step.Method) + " " + server.URL(step.Path) + ": " + step.Error));
      EXPECT_EQ(seen.size(), 1u);
    } else {
      ASSERT_THAT(resp, IsOk());
      EXPECT_EQ(resp->StatusCode, 200);
    }
    ASSERT_FALSE(seen.empty());
    const auto& last = seen.back();
    EXPECT_EQ(last.Method, step.Method);
    EXPECT_EQ(last.Path, step.Reaches);
    EXPECT_EQ(last.Body, step.Body.value_or(""));
    EXPECT_EQ(last.GetHeader("Content-Length"), step.ContentLength);
    EXPECT_EQ(last.RemotePort != lastPort, step.NewConnection);
    lastPort = last.RemotePort;
  }
}

// The header lines of a kept session's requests are written over those of the
// request before: each request carries its own headers only, whether they are
// longer, shorter, fewer or empty.
TEST(SessionTest, EachRequestOfAKeptSessionCarriesOnlyItsOwnHeaders) {
  ScriptedServer server;
  server.Script("/x", {Reply(200, "{}")});
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers steps[] = {
      {{"X-Long", std::string(300, 'a')}, {"X-Empty", ""}, {"Accept", "application/json"}},
      {{"X-Short", "b"}},
      {},
      {{"X-Empty", ""}, {"X-Long", std::string(40, 'c')}, {"X-Short", "d"}},
  };
  Session session(HTTPClient{});
  std::set<int> ports;  // the connections they came on
  for (const Headers& want : steps) {
    SCOPED_TRACE(::testing::PrintToString(want));
    server.ClearRequests();
    Request req("GET", server.URL("/x"));
    req.Header = want;
    ASSERT_THAT(Perform(session, Background(), req), IsOk());
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    Headers sent;
    for (const auto& h : seen[0].Header) {
      if (h.first.starts_with("X-") || h.first == "Accept") sent.push_back(h);
    }
    EXPECT_EQ(sent, want);
    ports.insert(seen[0].RemotePort);
  }
  EXPECT_EQ(ports.size(), 1u);
}

// A kept session that goes from https to http and back changes the trust its
// handle carries each time: the given anchors for https, nothing of them
// left over for http, and never a certificate trusted that the settings do not.
TEST(SessionTest, AKeptSessionCarriesItsTrustAcrossSchemes) {
  ScriptedServer tls(ScriptedServer::Options{.TLS = true});
  ScriptedServer plain;
  tls.Script("/x", {Reply(200, "{}")});
  plain.Script("/x", {Reply(200, "{}")});
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "CAPem holds the certificate" : "no CAPem");
    HTTPClient settings;
    if (trusted) settings.CAPem = tls.CertificatePEM();
    Session session(settings);
    for (const ScriptedServer* server : {&tls, &plain, &tls, &plain, &tls}) {
      const std::string url = server->URL("/x");
      SCOPED_TRACE(url);
      auto resp = Perform(session, Background(), post(url));
      if (server == &plain || trusted) {
        ASSERT_THAT(resp, IsOk());
        EXPECT_EQ(resp->StatusCode, 200);
      } else {
        EXPECT_THAT(resp, MessageHasSubstr("SSL certificate problem"));
      }
    }
  }
  // A handle goes back to the pool of idle handles reset, so the next session
  // to take it trusts only what its own settings say.
  {
    HTTPClient settings;
    settings.CAPem = tls.CertificatePEM();
    Session first(settings);
    plain.ClearRequests();
    ASSERT_THAT(Perform(first, Background(), post(plain.URL("/x"))), IsOk());
    ASSERT_THAT(Perform(first, Background(), post(plain.URL("/x"))), IsOk());
    auto seen = plain.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].RemotePort, seen[1].RemotePort);
  }
  Session second(HTTPClient{});
  EXPECT_THAT(Perform(second, Background(), post(tls.URL("/x"))), MessageHasSubstr("SSL certificate problem"));
}

TEST(SessionTest, StalledTLSHandshakeEndsAtTheWatchdog) {
  SilentListener silent;
  PoolSettings pool;
  pool.TLSHandshakeTimeout = 300ms;
  Session session(HTTPClient{}, pool);
  auto started = std::chrono::steady_clock::now();
  auto resp = Perform(session, Background(), post(silent.URL("https", "/x")));
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_THAT(resp, HasMessage("POST " + silent.URL("https", "/x") + ": TLS handshake timeout"));
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 3s);

  // On the shared pool the calls that wait to multiplex on a connection being
  // set up are bounded as if it were their own, instead of each opening the
  // next one in turn once the one before fails: by the watchdog, and by the
  // connect timeout where there is no watchdog.
  auto lane = std::make_shared<MultiplexLane>(8);
  lane->Learn("https://127.0.0.1:" + std::to_string(silent.Port()));
  struct Bound {
    std::chrono::milliseconds TLS, Connect;
    const char* Error;  // a regular expression
  };
  for (const Bound& b : {Bound{300ms, 30s, "TLS handshake timeout"},
                         Bound{0ms, 300ms, "SSL connection timeout|Connection timed out after"}}) {
    SCOPED_TRACE(b.Error);
    PoolSettings bounded;
    bounded.TLSHandshakeTimeout = b.TLS;
    bounded.ConnectTimeout = b.Connect;
    constexpr int kCalls = 5;
    std::vector<std::thread> calls;
    std::vector<std::string> errors(kCalls);  // "" once a call succeeds
    std::vector<std::chrono::steady_clock::duration> took(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      calls.emplace_back([&, i] {
        Session shared(HTTPClient{}, bounded);
        shared.ShareMultiplexed(lane);
        auto begun = std::chrono::steady_clock::now();
        auto resp = Perform(shared, Background(), post(silent.URL("https", "/x")));
        took[i] = std::chrono::steady_clock::now() - begun;
        if (!resp) errors[i] = resp.error().Message();
      });
    }
    for (auto& c : calls) c.join();
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_THAT(errors[i], ::testing::ContainsRegex(b.Error));
      EXPECT_LT(took[i], 1s);
    }
  }

  // The watchdog leaves a healthy handshake, and a reused connection, alone.
  ScriptedServer server(ScriptedServer::Options{.TLS = true});
  server.Script("/x", {Reply(200, "{}").WithDelay(400ms)});
  HTTPClient settings;
  settings.CAPem = server.CertificatePEM();
  pool.TLSHandshakeTimeout = 200ms;
  Session healthy(settings, pool);
  EXPECT_THAT(Perform(healthy, Background(), post(server.URL("/x"))), IsOk());
  EXPECT_THAT(Perform(healthy, Background(), post(server.URL("/x"))), IsOk());
}

TEST(SessionTest, CancelDuringAStalledTLSHandshakeIsPrompt) {
  SilentListener silent;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  Session session(HTTPClient{});
  auto resp = Perform(session, ctx, post(silent.URL("https", "/x")));
  auto elapsed = std::chrono::steady_clock::now() - started;
  canceller.join();
  EXPECT_THAT(resp, IsError(Canceled));
  EXPECT_LT(elapsed, 1s);
}

TEST(SessionTest, DeadlineEndsAnAttemptWithTheContextsError) {
  ScriptedServer server;
  server.Script("/x", {tolvane::testing::Stall()});
  // Started before the deadline is set, so the deadline lies at least 200 ms after it.
  auto started = std::chrono::steady_clock::now();
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  Session session(HTTPClient{});
  auto resp = Perform(session, ctx, post(server.URL("/x")));
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_THAT(resp, HasMessage("context deadline exceeded"));
  EXPECT_THAT(resp, IsError(DeadlineExceeded));
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 2s);
  cancel();
}

}  // namespace
}  // namespace tolvane::internal::http
