// The retrying transport against a real loopback server: the attempt loop,
// its log lines and errors, the request as the server sees it, cancellation,
// deadlines, timeouts and TLS. Waits run on a fake clock unless stated.

#include "internal/http/transport.hpp"

#include "internal/redact.hpp"

#include "testing/capture.hpp"
#include "testing/matchers.hpp"
#include "testing/scripted_server.hpp"
#include "tolvane/v2/auth_provider.hpp"
#include "tolvane/v2/testing/fake_clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tolvane::internal::http {

struct Payload {
  std::string Name;
  double Ratio = 0;
};

}  // namespace tolvane::internal::http

template <>
struct tolvane::internal::json::Fields<tolvane::internal::http::Payload> {
  static constexpr auto value =
      std::make_tuple(Field("name", &http::Payload::Name), Field("ratio", &http::Payload::Ratio));
};

namespace tolvane::internal::http {
namespace {

using namespace std::chrono_literals;
using namespace tolvane::testing::matchers;
using tolvane::testing::Answer;
using tolvane::testing::CaptureLogger;
using tolvane::testing::FakeClock;
using tolvane::testing::FdCapture;
using tolvane::testing::RefusedPort;
using tolvane::testing::Reply;
using tolvane::testing::ScriptedServer;

RetryOptions defaultOptions() {
  RetryOptions o;
  o.RetryableHTTPStatusCodes = {408, 429, 500, 502, 503, 504};
  return o;
}

std::string readBody(Response& resp) {
  if (!resp.body) return {};
  ReadResult r = ReadAll(*resp.body);
  EXPECT_THAT(r.err, IsOk());
  return r.data;
}

// Counts its calls and sets a bearer token, or fails.
class CountingAuth final : public AuthProvider {
 public:
  explicit CountingAuth(Error fail = {}) : fail_(std::move(fail)) {}
  Error Attach(const Context&, Request& req) override {
    ++calls;
    if (fail_) return fail_;
    req.SetHeader("Authorization", "Bearer token-1");
    return {};
  }
  std::atomic<int> calls{0};

 private:
  Error fail_;
};

// Client-side TCP connections to 127.0.0.1:port that are still established.
int establishedTo(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  int n = 0;
  while (std::getline(tcp, line)) {
    unsigned localAddr = 0, localPort = 0, remoteAddr = 0, remotePort = 0, state = 0;
    if (std::sscanf(line.c_str(), "%*d: %x:%x %x:%x %x", &localAddr, &localPort, &remoteAddr, &remotePort, &state) ==
            5 &&
        static_cast<int>(remotePort) == port && state == 1) {
      ++n;
    }
  }
  return n;
}

class TransportTest : public ::testing::Test {
 protected:
  std::unique_ptr<Transport> newTransport(RetryOptions opts = defaultOptions(),
                                          std::shared_ptr<AuthProvider> auth = nullptr, bool withLogger = true,
                                          HTTPClient settings = {}) {
    return NewTransport(std::move(opts), std::move(auth), withLogger ? log : nullptr,
                        std::make_shared<const HTTPClient>(std::move(settings)));
  }
  std::vector<std::string> retryLines(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& m : retryLog.Messages()) {
      if (m.find(needle) != std::string::npos) out.push_back(m);
    }
    return out;
  }

  ScriptedServer server;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context ctx = Background(clock);
  std::shared_ptr<CaptureLogger> log = std::make_shared<CaptureLogger>();
  // The retrying client's lines, which go to the standard logger on standard error.
  tolvane::testing::StandardErrorLog retryLog;
};

TEST_F(TransportTest, RetryableStatusesAreRetriedUntilSuccess) {
  server.Script("/x", {Reply(503), Reply(503), Reply(503), Reply(200, R"({"ok":true})")});
  const std::string url = server.URL("/x");
  auto resp = newTransport()->CallEncoded(ctx, "POST", url, R"({"k":1})");
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(readBody(*resp), R"({"ok":true})");
  EXPECT_EQ(server.RequestCount(), 4u);

  EXPECT_THAT(
      retryLog.Messages(),
      ElementsAre("[DEBUG] POST " + url, StartsWith("[DEBUG] POST " + url + " (status: 503): retrying in 1"),
                  AllOf(StartsWith("[DEBUG] POST " + url + " (status: 503): retrying in 2"), HasSubstr("(2 left)")),
                  AllOf(StartsWith("[DEBUG] POST " + url + " (status: 503): retrying in 4"), HasSubstr("(1 left)"))));
  EXPECT_THAT(retryLog.Messages()[1], HasSubstr("(3 left)"));
  // 1, 2 and 4 seconds, each lengthened by less than a tenth.
  auto sleeps = clock->Sleeps();
  ASSERT_EQ(sleeps.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    auto base = std::chrono::nanoseconds(1s) * (1 << i);
    EXPECT_GE(sleeps[i], base);
    EXPECT_LT(sleeps[i], base + base / 10);
  }
}

TEST_F(TransportTest, EveryAttemptCarriesTheSameHeadersBodyAndCredentials) {
  server.Script("/x", {Reply(503), Reply(502), Reply(200)});
  auto auth = std::make_shared<CountingAuth>();
  const std::string body = R"({"name":"app","n":[1,2,3]})";
  auto resp = newTransport(defaultOptions(), auth)->CallEncoded(ctx, "POST", server.URL("/x"), body);
  ASSERT_THAT(resp, IsOk());

  EXPECT_EQ(auth->calls, 1);  // once per call, not per attempt
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Body, body);
    EXPECT_EQ(r.GetHeader("Content-Type"), "application/json");
    EXPECT_EQ(r.GetHeader("Accept"), "application/json");
    EXPECT_EQ(r.GetHeader("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(r.HeaderCount("Authorization"), 1u);
    EXPECT_EQ(r.GetHeader("Authorization"), "Bearer token-1");
    EXPECT_FALSE(r.GetHeader("Expect").has_value());
    EXPECT_FALSE(r.GetHeader("Transfer-Encoding").has_value());
  }
  // Small failed bodies are drained whole, so the attempts share one connection.
  EXPECT_EQ(requests[0].RemotePort, requests[2].RemotePort);
}

TEST_F(TransportTest, RequestWithoutBodyStillCarriesTheJSONHeaders) {
  server.Script("/x", {Reply(200, "{}")});
  auto resp = newTransport()->Call(ctx, "POST", server.URL("/x"));
  ASSERT_THAT(resp, IsOk());
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Body, "");
  EXPECT_EQ(requests[0].GetHeader("Content-Length"), "0");
  EXPECT_EQ(requests[0].GetHeader("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].GetHeader("Accept"), "application/json");
  EXPECT_EQ(log->Count("Request Body"), 0u);
}

TEST_F(TransportTest, RecordIsSentAsCompactJSONOrNotAtAll) {
  server.Script("/x", {Reply(200, "{}")});
  ASSERT_THAT(newTransport()->Call(ctx, "POST", server.URL("/x"), Payload{"a<b", 0.5}), IsOk());
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Body, R"({"name":"a\u003cb","ratio":0.5})");

  auto resp = newTransport()->Call(ctx, "POST", server.URL("/x"), Payload{"x", std::nan("")});
  EXPECT_THAT(resp, MessageHasSubstr("failed to marshal request body: "));
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(TransportTest, PersistentRetryableStatusGivesUpAfterFourAttempts) {
  server.Script("/x", {Reply(503, R"({"message":"busy"})")});
  const std::string url = server.URL("/x");
  auto transport = newTransport();
  auto resp = transport->CallEncoded(ctx, "POST", url, "{}");
  EXPECT_THAT(resp, HasMessage("HTTP request failed: POST " + url + " giving up after 4 attempt(s)"));
  ASSERT_FALSE(resp);
  EXPECT_FALSE(resp.error().Unwrap().Unwrap());  // the give-up error has no cause
  EXPECT_EQ(server.RequestCount(), 4u);
  EXPECT_EQ(clock->Sleeps().size(), 3u);
  EXPECT_EQ(log->Count("=== HTTP RESPONSE ==="), 0u);
  EXPECT_EQ(establishedTo(server.Port()), 0);  // the pool was closed at once, not left to idle out
}

TEST_F(TransportTest, RefusedConnectionIsRetriedAndGivenUpWithTheRefusalAsCause) {
  RefusedPort refused;
  const std::string url = refused.URL("/x");
  auto resp = newTransport()->CallEncoded(ctx, "POST", url, "{}");
  const std::string refusal = "POST " + url + ": Failed to connect to 127.0.0.1 port " + std::to_string(refused.Port());
  EXPECT_THAT(resp, MessageHasSubstr("HTTP request failed: POST " + url + " giving up after 4 attempt(s): " + refusal));
  EXPECT_THAT(resp, MessageHasSubstr("Couldn't connect to server"));
  auto errLines = retryLines("[ERR]");
  ASSERT_EQ(errLines.size(), 4u);
  for (const auto& line : errLines) EXPECT_THAT(line, StartsWith("[ERR] POST " + url + " request failed: " + refusal));
  EXPECT_THAT(retryLines("retrying in"),
              ElementsAre(HasSubstr("POST " + url + ": retrying in"), HasSubstr("(2 left)"), HasSubstr("(1 left)")));
}

// An unsupported or missing scheme (an empty or scheme-less base URL) fails
// each attempt, not the request, and is retried like any transport error.
TEST_F(TransportTest, UnsupportedOrMissingSchemeIsRetriedLikeAnyTransportError) {
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"ftp://127.0.0.1:1/x", "Protocol \"ftp\" not supported or disabled in libcurl"},
      {"/api/v1/auth/ctrl/ShowApp", "URL without a valid scheme (http or https)"},
      {"controller.example/x", "URL without a valid scheme (http or https)"},
      {"://u:secret@127.0.0.1/x", "URL without a valid scheme (http or https)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    retryLog.Clear();
    auto resp = newTransport()->CallEncoded(ctx, "POST", c.url, "{}");
    const std::string shown = RedactURL(c.url);
    EXPECT_THAT(resp, HasMessage("HTTP request failed: POST " + shown + " giving up after 4 attempt(s): POST " +
                                 shown + ": " + c.want));
    EXPECT_EQ(retryLines("[ERR]").size(), 4u);
  }
}

TEST_F(TransportTest, MaxRetriesZeroMakesOneAttemptWithoutWaiting) {
  server.Script("/x", {Reply(503)});
  RetryOptions opts = defaultOptions();
  opts.MaxRetries = 0;
  auto resp = newTransport(opts)->CallEncoded(ctx, "POST", server.URL("/x"), "{}");
  EXPECT_THAT(resp, HasMessage("HTTP request failed: POST " + server.URL("/x") + " giving up after 1 attempt(s)"));
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_THAT(clock->Sleeps(), IsEmpty());
}

TEST_F(TransportTest, OtherStatusesAreReturnedAfterOneAttempt) {
  for (int status : {400, 404, 501}) {
    SCOPED_TRACE(status);
    server.ClearRequests();
    retryLog.Clear();
    log->Clear();
    server.Script("/x", {Reply(status, R"({"message":"no"})").WithHeader("X-Trace", "abc")});
    const std::string url = server.URL("/x");
    auto resp = newTransport()->CallEncoded(ctx, "POST", url, "{}");
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->StatusCode, status);
    EXPECT_EQ(resp->GetHeader("x-trace"), "abc");
    EXPECT_EQ(readBody(*resp), R"({"message":"no"})");
    EXPECT_EQ(server.RequestCount(), 1u);
    EXPECT_THAT(retryLog.Messages(), ElementsAre("[DEBUG] POST " + url));
    EXPECT_THAT(log->Messages().back(), "POST " + url + " -> " + std::to_string(status));
  }
  EXPECT_THAT(clock->Sleeps(), IsEmpty());
}

TEST_F(TransportTest, RetryAfterHeaderDoesNotChangeTheWait) {
  server.Script("/x", {Reply(429).WithHeader("Retry-After", "120"), Reply(200)});
  auto resp = newTransport()->CallEncoded(ctx, "POST", server.URL("/x"), "{}");
  ASSERT_THAT(resp, IsOk());
  auto sleeps = clock->Sleeps();
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_GE(sleeps[0], 1s);
  EXPECT_LT(sleeps[0], 1100ms);
}

TEST_F(TransportTest, ContextEndingDuringAWaitFailsAtOnceWithItsOwnError) {
  server.Script("/x", {Reply(503)});
  {
    // The second wait (2 s) crosses the deadline at 1.5 s.
    auto [deadlineCtx, cancel] = WithTimeout(ctx, 1500ms);
    auto start = clock->Now();
    auto resp = newTransport()->CallEncoded(deadlineCtx, "POST", server.URL("/x"), "{}");
    EXPECT_THAT(resp, HasMessage("HTTP request failed: context deadline exceeded"));
    EXPECT_THAT(resp, IsError(DeadlineExceeded));
    EXPECT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(clock->Now() - start, 1500ms);
    cancel();
  }
  {
    server.ClearRequests();
    auto [cancelCtx, cancel] = WithCancel(ctx);
    clock->OnSleep([cancel = cancel](std::size_t, Clock::TimePoint) { cancel(); });
    auto resp = newTransport()->CallEncoded(cancelCtx, "POST", server.URL("/x"), "{}");
    clock->OnSleep(nullptr);
    EXPECT_THAT(resp, HasMessage("HTTP request failed: context canceled"));
    EXPECT_THAT(resp, IsError(Canceled));
    EXPECT_EQ(server.RequestCount(), 1u);
  }
}

TEST_F(TransportTest, CancelWhileWaitingForHeadersReturnsWithinMilliseconds) {
  server.Script("/x", {tolvane::testing::Stall()});
  auto [cancelCtx, cancel] = WithCancel(Background());  // real time: the attempt is in flight
  std::atomic<std::int64_t> cancelledAt{0};
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(server.WaitForRequests(1, 5s));
    std::this_thread::sleep_for(20ms);  // let the client settle into waiting for headers
    cancelledAt = std::chrono::steady_clock::now().time_since_epoch().count();
    cancel();
  });
  auto resp = newTransport()->CallEncoded(cancelCtx, "POST", server.URL("/x"), "{}");
  auto returnedAt = std::chrono::steady_clock::now().time_since_epoch().count();
  canceller.join();
  EXPECT_THAT(resp, HasMessage("HTTP request failed: context canceled"));
  EXPECT_THAT(resp, IsError(Canceled));
  EXPECT_LT(std::chrono::nanoseconds(returnedAt - cancelledAt.load()), 200ms);
  EXPECT_EQ(server.RequestCount(), 1u);  // an ended context is not retried
}

TEST_F(TransportTest, LogBlocksShowTheIndentedBodyAndRedactedURL) {
  server.Script("/x", {Reply(503), Reply(201)});
  const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(server.Port()) + "/x";
  const std::string shown = "http://user:xxxxx@127.0.0.1:" + std::to_string(server.Port()) + "/x";
  auto resp = newTransport()->CallEncoded(ctx, "POST", url, R"({"a":1,"b":[true,"x"],"c":{}})");
  ASSERT_THAT(resp, IsOk());
  EXPECT_THAT(log->Messages(), ElementsAre("=== HTTP REQUEST ===", "POST " + shown,
                                           "Request Body:\n{\n  \"a\": 1,\n  \"b\": [\n    true,\n    \"x\"\n  ],\n"
                                           "  \"c\": {}\n}",
                                           "=== HTTP RESPONSE ===", "POST " + shown + " -> 201"));
  EXPECT_THAT(retryLog.Messages(),
              ElementsAre("[DEBUG] POST " + shown, StartsWith("[DEBUG] POST " + shown + " (status: 503)")));
  EXPECT_THAT(log->Text() + retryLog.Text(), Not(HasSubstr("secret")));

  // A body that is not JSON is logged as it is; an empty one not at all.
  log->Clear();
  ASSERT_THAT(newTransport()->CallEncoded(ctx, "POST", server.URL("/x"), "not json"), IsOk());
  EXPECT_THAT(log->Messages(), ::testing::Contains("Request Body: not json"));
  log->Clear();
  ASSERT_THAT(newTransport()->CallEncoded(ctx, "POST", server.URL("/x"), ""), IsOk());
  EXPECT_EQ(log->Count("Request Body"), 0u);
}

TEST_F(TransportTest, RetryLinesGoToStandardErrorOnlyWithALogger) {
  server.Script("/x", {Reply(503), Reply(200)});
  {
    FdCapture stderrCapture(2);
    auto t = NewTransport(defaultOptions(), nullptr, nullptr, nullptr);  // no logger at all
    ASSERT_THAT(t->CallEncoded(ctx, "POST", server.URL("/x"), "{}"), IsOk());
    EXPECT_EQ(stderrCapture.Text(), "");
  }
  server.Script("/x", {Reply(503), Reply(200)});
  {
    FdCapture stderrCapture(2);
    auto t = NewTransport(defaultOptions(), nullptr, log, nullptr);  // default retry logger
    ASSERT_THAT(t->CallEncoded(ctx, "POST", server.URL("/x"), "{}"), IsOk());
    std::vector<std::string> lines;
    std::istringstream in(stderrCapture.Text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::string prefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
    const std::string url = "http://127\\.0\\.0\\.1:[0-9]+/x";
    EXPECT_THAT(lines,
                ElementsAre(::testing::MatchesRegex(prefix + "\\[DEBUG\\] POST " + url),
                            ::testing::MatchesRegex(prefix + "\\[DEBUG\\] POST " + url +
                                                    " \\(status: 503\\): retrying in 1(\\.[0-9]+)?s \\(3 left\\)")));
  }
}

TEST_F(TransportTest, AuthFailureStopsTheCallBeforeAnythingIsLoggedOrSent) {
  const Error cause = NewError("login failed with status 401: {}");
  auto auth = std::make_shared<CountingAuth>(cause);
  auto resp = newTransport(defaultOptions(), auth)->CallEncoded(ctx, "POST", server.URL("/x"), "{}");
  EXPECT_THAT(resp, HasMessage("failed to attach auth: login failed with status 401: {}"));
  EXPECT_THAT(resp, IsError(cause));
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_THAT(log->Messages(), IsEmpty());
  EXPECT_THAT(retryLog.Messages(), IsEmpty());
}

TEST_F(TransportTest, MalformedURLFailsToCreateTheRequest) {
  auto auth = std::make_shared<CountingAuth>();
  struct Case {
    std::string url;
    std::string shown;  // quoted, control characters escaped
  } cases[] = {
      {"http://[::1", R"("http://[::1")"},
      {"http://exa mple.com/", R"("http://exa mple.com/")"},
      {"http://host:99999/", R"("http://host:99999/")"},
      {"http://host/a\r\nX-Injected: 1", R"("http://host/a\r\nX-Injected: 1")"},
      {std::string("http://127.0.0.1:1/a\0b", 22), R"("http://127.0.0.1:1/a\x00b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto resp = newTransport(defaultOptions(), auth)->CallEncoded(ctx, "POST", c.url, "{}");
    EXPECT_THAT(resp, MessageHasSubstr("failed to create request: parse " + c.shown + ": "));
  }
  // The password of a URL that cannot be parsed stays hidden too.
  auto resp = newTransport()->CallEncoded(ctx, "POST", "http://u:secret@[::1/x", "{}");
  EXPECT_THAT(resp, HasMessage(R"(failed to create request: parse "http://u:xxxxx@[::1/x": Bad IPv6 address)"));
  resp = newTransport()->CallEncoded(ctx, "POST", "http://admin:S3CR#ETPW@host/x", "{}");
  EXPECT_THAT(resp, MessageHasSubstr(R"(failed to create request: parse "http://admin:xxxxx@host/x": )"));
  EXPECT_THAT(resp.error().Message(), Not(HasSubstr("S3CR")));
  EXPECT_EQ(auth->calls, 0);
  EXPECT_THAT(log->Messages(), IsEmpty());
}

TEST_F(TransportTest, LargeFailedBodyIsDrainedOnlyInPartAndItsConnectionDropped) {
  server.Script("/x", {Reply(503, std::string(1 << 20, 'x')), Reply(200, "{}")});
  auto resp = newTransport()->CallEncoded(ctx, "POST", server.URL("/x"), "{}");
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->StatusCode, 200);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first reply was cut off after 4096 bytes, so its connection could not be reused.
  EXPECT_NE(requests[0].RemotePort, requests[1].RemotePort);
  EXPECT_THAT(retryLog.Messages(), Not(::testing::Contains(HasSubstr("error reading response body"))));
}

// A reply body takes bounded memory and time: a body the caller reads may grow
// to MaxResponseBodySize and no further, one nobody reads is drained briefly,
// and an error status keeps 64 KiB for its APIError.
TEST_F(TransportTest, ReplyBodiesAreBoundedByWhatTheCallerNeeds) {
  using tolvane::testing::EndlessReply;
  const std::string chunk(16 * 1024, 'x');
  struct Case {
    const char* name;
    Answer answer;
    ReplyBody reply;
    std::string wantError;  // "" for a response
    long wantStatus;
    std::size_t wantKept;
  } cases[] = {
      {"endless body that is read", EndlessReply(200, chunk), ReplyBody::Read,
       "response body exceeds the limit of 65536 bytes (HTTPClient::MaxResponseBodySize)", 0, 0},
      {"body within the limit", Reply(200, std::string(60 * 1024, 'y')), ReplyBody::Read, "", 200, 60 * 1024},
      {"endless body nobody reads", EndlessReply(200, chunk), ReplyBody::Ignored, "", 200, 4096},
      {"trickling body nobody reads", EndlessReply(200, "x", 1s), ReplyBody::Ignored, "", 200, 0},
      {"small body nobody reads", Reply(201, "{}"), ReplyBody::Ignored, "", 201, 2},
      {"large error body", Reply(400, std::string(100 * 1024, 'e')), ReplyBody::Read, "", 400, 64 * 1024},
      {"small error body", Reply(409, "taken"), ReplyBody::Ignored, "", 409, 5},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Script("/x", {c.answer});
    RetryOptions opts = defaultOptions();
    opts.MaxRetries = 0;
    HTTPClient settings;
    settings.MaxResponseBodySize = 64 * 1024;
    const auto start = std::chrono::steady_clock::now();
    auto resp = newTransport(opts, nullptr, false, settings)->CallEncoded(ctx, "POST", server.URL("/x"), "{}", c.reply);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    if (!c.wantError.empty()) {
      EXPECT_THAT(resp, HasMessage("HTTP request failed: POST " + server.URL("/x") +
                                   " giving up after 1 attempt(s): POST " + server.URL("/x") + ": " + c.wantError));
      continue;
    }
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->StatusCode, c.wantStatus);
    EXPECT_EQ(readBody(*resp).size(), c.wantKept);
  }
}

TEST_F(TransportTest, BrokenFailedBodyIsLoggedAndIgnored) {
  server.Script("/x", {tolvane::testing::CutOffReply(503, "{\"mess", 100), Reply(200)});
  auto resp = newTransport()->CallEncoded(ctx, "POST", server.URL("/x"), "{}");
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_THAT(retryLines("[ERR]"),
              ElementsAre("[ERR] error reading response body: transfer closed with 94 bytes remaining to read"));
}

TEST_F(TransportTest, TimeoutBoundsEachAttempt) {
  server.Script("/x", {tolvane::testing::Stall()});
  RetryOptions opts = defaultOptions();
  opts.MaxRetries = 1;
  HTTPClient settings;
  settings.Timeout = 200ms;
  const std::string url = server.URL("/x");
  auto started = std::chrono::steady_clock::now();
  auto resp = newTransport(opts, nullptr, true, settings)->CallEncoded(ctx, "POST", url, "{}");
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_THAT(resp, MessageHasSubstr("HTTP request failed: POST " + url + " giving up after 2 attempt(s): POST " + url +
                                     ": Operation timed out after"));
  EXPECT_EQ(server.RequestCount(), 2u);
  EXPECT_GE(elapsed, 400ms);
  EXPECT_LT(elapsed, 5s);
}

TEST_F(TransportTest, BackoffWaitsInRealTime) {
  // The one check with the real clock: two retries of 50 and 100 ms.
  server.Script("/x", {Reply(503), Reply(503), Reply(200)});
  RetryOptions opts = defaultOptions();
  opts.InitialDelay = 50ms;
  auto started = std::chrono::steady_clock::now();
  auto resp = newTransport(opts)->CallEncoded(Background(), "POST", server.URL("/x"), "{}");
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_THAT(resp, IsOk());
  EXPECT_GE(elapsed, 150ms);
  EXPECT_LT(elapsed, 3s);
}

class TLSTransportTest : public TransportTest {
 protected:
  ScriptedServer tlsServer{ScriptedServer::Options{.TLS = true}};
};

TEST_F(TLSTransportTest, TestCertificateIsTrustedThroughCAPemOrCAFile) {
  tlsServer.Script("/x", {Reply(200, "{}")});
  RetryOptions opts = defaultOptions();
  opts.MaxRetries = 0;

  HTTPClient pem;
  pem.CAPem = tlsServer.CertificatePEM();
  auto resp = newTransport(opts, nullptr, true, pem)->CallEncoded(ctx, "POST", tlsServer.URL("/x"), "{}");
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->StatusCode, 200);

  char path[] = "/tmp/tolvane-ca-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, pem.CAPem.data(), pem.CAPem.size()), static_cast<ssize_t>(pem.CAPem.size()));
  close(fd);
  HTTPClient file;
  file.CAFile = path;
  resp = newTransport(opts, nullptr, true, file)->CallEncoded(ctx, "POST", tlsServer.URL("/x"), "{}");
  unlink(path);
  ASSERT_THAT(resp, IsOk());

  resp = newTransport(opts)->CallEncoded(ctx, "POST", tlsServer.URL("/x"), "{}");
  EXPECT_THAT(resp, MessageHasSubstr("giving up after 1 attempt(s): POST " + tlsServer.URL("/x") +
                                     ": SSL certificate problem: self-signed certificate"));
  EXPECT_EQ(tlsServer.RequestCount(), 2u);
}

// The CA file is read once per version: a rotated bundle (a new file moved into
// place, as package managers do, or one rewritten in place) is used by the next
// call, an unchanged one is reused.
TEST_F(TLSTransportTest, RotatedCAFileIsPickedUp) {
  ScriptedServer other{ScriptedServer::Options{.TLS = true}};
  for (ScriptedServer* s : {&tlsServer, &other}) s->Script("/x", {Reply(200, "{}")});
  RetryOptions opts = defaultOptions();
  opts.MaxRetries = 0;
  char dir[] = "/tmp/tolvane-ca-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/bundle.pem";
  auto install = [&](const std::string& pem, bool inPlace) {
    const std::string target = inPlace ? path : path + ".new";
    std::ofstream(target, std::ios::binary | std::ios::trunc) << pem;
    if (!inPlace) std::rename(target.c_str(), path.c_str());
  };
  HTTPClient settings;
  settings.CAFile = path;
  auto call = [&](const ScriptedServer& s) {
    return newTransport(opts, nullptr, false, settings)->CallEncoded(ctx, "POST", s.URL("/x"), "{}");
  };
  const std::string untrusted = "SSL certificate problem: self-signed certificate";

  install(tlsServer.CertificatePEM(), true);
  EXPECT_THAT(call(tlsServer), IsOk());
  EXPECT_THAT(call(tlsServer), IsOk());
  EXPECT_THAT(call(other), MessageHasSubstr(untrusted));

  install(other.CertificatePEM(), false);
  EXPECT_THAT(call(other), IsOk());
  EXPECT_THAT(call(tlsServer), MessageHasSubstr(untrusted));

  install(tlsServer.CertificatePEM() + "\n", true);
  EXPECT_THAT(call(tlsServer), IsOk());
  std::remove(path.c_str());
  EXPECT_THAT(call(tlsServer), MessageHasSubstr("failed to read CA file"));
  rmdir(dir);
}

}  // namespace
}  // namespace tolvane::internal::http
