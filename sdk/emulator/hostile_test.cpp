// The emulator against clients that send what libcurl never would: bodies
// without a length, pipelined requests, odd framing, slow and idle
// connections, and a burst of connections at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tolvane/emulator/emulator.hpp"
#include "emulator/test_http.hpp"

namespace tolvane::emulator {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::RawConnection;

// Sends hand-built bytes over raw connections to a running emulator and judges the answers mostly
// by their status lines. The builders below make well-formed requests and chunks, which the tests
// cut, extend or leave unfinished. The fixture starts an emulator before each test and collects
// its log under a mutex; a test that needs other options calls Start again, which replaces the
// first one. Ordinary libcurl clients join in where a test must show that normal requests still
// get through.
constexpr const char* kToken = "hostile-token";
constexpr const char* kShowApps = R"({"app":{"key":{"organization":"kob2"}},"region":"EU"})";

// The statuses of the replies in what a connection received, in order.
std::vector<int> statuses(const std::string& received) {
  std::vector<int> out;
  for (size_t at = received.find("HTTP/1.1 "); at != std::string::npos; at = received.find("HTTP/1.1 ", at + 1)) {
    // "HTTP/1.1 " is 9 characters long, so the number starts there, and atoi stops at the space
    // behind it.
    out.push_back(std::atoi(received.c_str() + at + 9));
  }
  return out;
}

// An empty token leaves the Authorization line out. Text in extra must be whole header lines, each
// ending in CRLF. Content-Length stays the last header, which the oversized-length case relies on
// to cut it off.
std::string request(const std::string& path, const std::string& body, const std::string& token = kToken,
                    const std::string& extra = "") {
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  return r + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string chunkedHead(const std::string& path, const std::string& token) {
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  return r + "Transfer-Encoding: chunked\r\n\r\n";
}

// The size goes out in hex: 48 KiB is 49152 bytes, sent as "c000". Empty data would give "0" and a
// blank line, which ends a chunked body.
std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// True once a reply's head is complete. The body may still be on its way, which is enough for
// reading the status.
bool hasReply(const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  void Start(EmulatorOptions o) {
    // The old emulator is stopped before it is replaced. The fields set below overwrite those in
    // o, so a test can vary only the other options.
    if (emu_) emu_->Stop();
    o.Tokens = {kToken};
    o.Username = "alice";
    o.Password = "pa55word";
    o.MaxBodyBytes = 64 * 1024;
    o.RequestLog = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    emu_ = std::make_unique<Emulator>(o);
    // A failed assertion here leaves Start, not the test that called it.
    ASSERT_FALSE(emu_->Start());
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  std::mutex mu_;
  std::vector<std::string> log_;
  // Declared last and so destroyed first: its log callback uses mu_ and log_, which must still
  // exist then.
  std::unique_ptr<Emulator> emu_;
};

TEST_F(HostileTest, BodiesAreBoundedHoweverFramedAndCredentialsComeFirst) {
  // One such chunk fits the 64 KiB limit and two do not, so a limit applied to each chunk alone
  // would let the login body through.
  const std::string big(48 * 1024, ' ');
  // Chunked login bodies count against the limit as a whole.
  {
    RawConnection c(emu_->Port());
    ASSERT_TRUE(c.Send(chunkedHead("/api/v1/login", "")));
    std::string got;
    for (int i = 0; i < 4 && !hasReply(got); ++i) {
      // The result of Send is ignored, since the emulator may refuse and close while chunks are
      // still being written.
      c.Send(chunk(big));
      got = c.ReadUntil(hasReply, std::chrono::milliseconds(200));
    }
    EXPECT_EQ(statuses(c.ReadUntil(hasReply)), std::vector<int>{413});
  }
  // No credentials: refused on the head, while the body is still coming.
  {
    RawConnection c(emu_->Port());
    ASSERT_TRUE(c.Send(chunkedHead("/api/v1/auth/ctrl/CreateApp", "")));
    ASSERT_TRUE(c.Send(chunk("{\"region\":")));
    EXPECT_EQ(statuses(c.ReadUntil(hasReply)), std::vector<int>{401});
    // Up to 3 MiB more is offered after the refusal, to show that the connection ends even with a
    // client that keeps sending.
    for (int i = 0; i < 64 && !c.Closed; ++i) c.Send(chunk(big));  // the rest is dropped
    c.ReadToEnd();
    EXPECT_TRUE(c.Closed);
  }
  // A length above the limit: 413 before the body is sent at all.
  {
    RawConnection c(emu_->Port());
    const std::string head = request("/api/v1/auth/ctrl/CreateApp", "");
    // Swaps the true length for 70000, above the limit of 65536, and sends no body, so a server
    // waiting for one would not answer.
    ASSERT_TRUE(c.Send(head.substr(0, head.find("Content-Length")) + "Content-Length: 70000\r\n\r\n"));
    EXPECT_EQ(statuses(c.ReadUntil(hasReply)), std::vector<int>{413});
  }
  // Up to the limit is read and judged on its content.
  RawConnection c(emu_->Port());
  // Exactly 65536 bytes, so the limit is inclusive. Blanks are not a JSON document, so a 400 shows
  // that the body was read and parsed.
  ASSERT_TRUE(c.Send(request("/api/v1/auth/ctrl/ShowApp", std::string(64 * 1024, ' '))));
  EXPECT_EQ(statuses(c.ReadUntil(hasReply)), std::vector<int>{400});
  EXPECT_TRUE(emu_->AppKeys("EU").empty());
}

TEST_F(HostileTest, OddFramingIsRefusedAtOnce) {
  const std::string head = "POST /api/v1/auth/ctrl/ShowApp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  const std::string auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"negative length", head + auth + "Content-Length: -1\r\n\r\n", 400},
      {"length beyond 64 bits", head + auth + "Content-Length: 18446744073709551617\r\n\r\n", 400},
      {"two lengths", head + auth + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {"chunk of 2^63 bytes", head + auth + "Transfer-Encoding: chunked\r\n\r\n8000000000000000\r\n", 400},
      {"chunk size not hex", head + auth + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"token, NUL, more", head + "Authorization: Bearer " + kToken + std::string(1, '\0') + "x\r\n" +
                               "Content-Length: 2\r\n\r\n{}", 400},
      {"bad request line", "POST /a b c HTTP/1.1\r\n\r\n", 400},
      {"huge header", head + "X-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"folded field line", head + auth + "X-Folded: a\r\n b\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"chunked before gzip", head + auth + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
      {"gzip alone", head + auth + "Transfer-Encoding: gzip\r\n\r\n{}", 400},
      {"chunked twice", head + auth + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RawConnection conn(emu_->Port());
    ASSERT_TRUE(conn.Send(c.bytes)) << c.name;
    const std::string got = conn.ReadUntil(hasReply);
    EXPECT_EQ(statuses(got), std::vector<int>{c.status}) << c.name << ": " << got;
    EXPECT_THAT(got, HasSubstr("Connection: close")) << c.name;
  }
  RawConnection after(emu_->Port());
  ASSERT_TRUE(after.Send(request("/api/v1/auth/ctrl/ShowApp", kShowApps)));
  EXPECT_EQ(statuses(after.ReadUntil(hasReply)), std::vector<int>{200});
}

// Each stream, sent on without end, would have the server hold all of it
// (or, for a coding it cannot undo, read a body it cannot know the end of):
// the refusal comes while the client is still sending, long before the
// whole stream is out.
TEST_F(HostileTest, EndlessStreamsAreRefusedWhileTheyAreStillComing) {
  const std::string head = "POST /api/v1/auth/ctrl/ShowApp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                           std::string("Authorization: Bearer ") + kToken + "\r\n";
  const std::string chunked = chunkedHead("/api/v1/auth/ctrl/ShowApp", kToken);
  std::string trailers;
  for (int i = 0; i < 100; ++i) trailers += "X-Trailer: 0123456789\r\n";
  struct Case {
    const char* name;
    std::string start;
    std::string again;  // sent after start again and again
    int status;
  };
  const std::vector<Case> cases = {
      {"chunk extension", chunked + "1;x=", std::string(4096, 'a'), 413},
      // The extension counts against the body's limit together with the data before it.
      {"chunk extension after data", chunked + chunk(std::string(60 * 1024, ' ')) + "1;x=", std::string(512, 'a'), 413},
      {"extension of the last chunk", chunked + chunk(kShowApps) + "0;x=", std::string(4096, 'a'), 413},
      {"zeros of a chunk size", chunked + "0", std::string(4096, '0'), 413},
      {"trailer fields", chunked + chunk(kShowApps) + "0\r\n", trailers, 431},
      {"folded trailer field", chunked + chunk(kShowApps) + "0\r\nX-Trailer: a\r\n", " b\r\n", 400},
      {"folded field line", head + "X-Folded: a\r\n", " b\r\n", 400},
      {"gzip, chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n", chunk(std::string(4096, 'a')), 501},
  };
  constexpr size_t kWhole = 64 << 20;  // far beyond every limit
  for (const auto& c : cases) {
    RawConnection conn(emu_->Port());
    ASSERT_TRUE(conn.Send(c.start)) << c.name;
    size_t sent = 0;
    while (sent < kWhole && !hasReply(conn.ReadUntil(hasReply, std::chrono::milliseconds(0))) && conn.Send(c.again)) {
      sent += c.again.size();
    }
    const std::string got = conn.ReadUntil(hasReply);
    EXPECT_EQ(statuses(got), std::vector<int>{c.status}) << c.name << ": " << got.substr(0, 200);
    EXPECT_LT(sent, kWhole) << c.name << ": no reply while the stream was coming";
    EXPECT_THAT(got, HasSubstr("Connection: close")) << c.name;
  }
  // Within the limits, extensions and trailer fields are read and left aside.
  RawConnection conn(emu_->Port());
  ASSERT_TRUE(conn.Send(chunked + "7;note=\"a b\"\r\n" + std::string(kShowApps).substr(0, 7) + "\r\n" +
                        chunk(std::string(kShowApps).substr(7)) + "0;last\r\nX-Checksum: 1\r\n\r\n"));
  EXPECT_EQ(statuses(conn.ReadUntil(hasReply)), std::vector<int>{200});
  // A body at the limit, its last chunk's line split after its CR, is judged on its content.
  RawConnection full(emu_->Port());
  ASSERT_TRUE(full.Send(chunked + chunk(std::string(64 * 1024, ' ')) + "0\r"));
  EXPECT_EQ(full.ReadUntil(hasReply, std::chrono::milliseconds(50)), "");
  ASSERT_TRUE(full.Send("\n\r\n"));
  EXPECT_EQ(statuses(full.ReadUntil(hasReply)), std::vector<int>{400});
}

TEST_F(HostileTest, PipelinedRequestsAreAllAnsweredInOrderAndLoggedWithoutSecrets) {
  const std::string token = [&] {
    RawConnection c(emu_->Port());
    c.Send(request("/api/v1/login", R"({"username":"alice","password":"pa55word"})", ""));
    const std::string got = c.ReadUntil([](const std::string& r) { return r.find("\"}") != std::string::npos; });
    const auto at = got.find("\"token\":\"");
    // The search text is 9 characters long, and a login token is 48 hex digits.
    return at == std::string::npos ? std::string() : got.substr(at + 9, 48);
  }();
  ASSERT_EQ(token.size(), 48u);
  const std::string secretBody = R"({"region":"EU","app":{"key":{"organization":"kob2","name":"secret-body-text"}}})";
  std::string batch;
  for (int i = 0; i < 100; ++i) {
    // Of the 100 requests, 10 carry broken JSON and get 400, 40 show apps and get 200, and 50
    // delete an app that does not exist and get 404. The mix makes an answer out of order visible.
    batch += i % 10 == 9 ? request("/api/v1/auth/ctrl/ShowApp", "{", token)
                         : request(i % 2 ? "/api/v1/auth/ctrl/ShowApp" : "/api/v1/auth/ctrl/DeleteApp",
                                   i % 2 ? kShowApps : secretBody, token);
  }
  RawConnection c(emu_->Port());
  ASSERT_TRUE(c.Send(batch));
  const std::string got = c.ReadUntil([](const std::string& r) { return statuses(r).size() >= 100; });
  std::vector<int> want;
  for (int i = 0; i < 100; ++i) want.push_back(i % 10 == 9 ? 400 : i % 2 ? 200 : 404);
  EXPECT_EQ(statuses(got), want);
  // A line is written once its reply is out, which the client may see first.
  for (int i = 0; i < 500 && Log().size() < 101; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto lines = Log();
  EXPECT_EQ(lines.size(), 101u);
  for (const auto& line : lines) {
    // The pattern must match the whole line, so any extra field fails the test. The units form a
    // group because the micro sign takes more than one byte in UTF-8.
    EXPECT_THAT(line, ::testing::MatchesRegex(R"(POST /api/v1/[A-Za-z/]+ [0-9]{3} [0-9.]+(ns|µs|ms|s))"));
    // Covers both tokens, the password and texts from the request bodies. The tail of the issued
    // token is searched for separately, to catch one logged in part.
    for (const std::string& secret : {token, std::string(kToken), std::string("pa55word"), std::string("secret-body"),
                                      std::string("kob2"), token.substr(token.size() - 27)}) {
      EXPECT_THAT(line, Not(HasSubstr(secret)));
    }
  }
}

TEST_F(HostileTest, SlowAndIdleConnectionsDoNotStopOthersAndAreClosed) {
  EmulatorOptions o;
  // With a single thread, one blocking read on any of the 200 stalled connections would hold up
  // the normal request below.
  o.Threads = 1;
  o.RequestTimeout = std::chrono::milliseconds(300);
  Start(o);
  std::vector<std::unique_ptr<RawConnection>> idle, slow;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<RawConnection>(emu_->Port()));
    slow.push_back(std::make_unique<RawConnection>(emu_->Port()));
    slow.back()->Send("POST /api/v1/auth/ctrl/ShowApp HTTP/1.1\r\nX-Slow: a");
  }
  test::HttpRequest r;
  r.Token = kToken;
  const auto reply = test::Send(emu_->BaseURL() + "/api/v1/auth/ctrl/ShowApp", kShowApps, r);
  EXPECT_EQ(reply.Code, CURLE_OK) << reply.Error;
  EXPECT_EQ(reply.Status, 200);
  // A head that does not arrive in time ends its connection without a reply.
  for (auto& s : slow) {
    // One more byte does not complete the head. The connection must still close, and the empty
    // read shows that no error reply was sent first.
    s->Send("a");
    EXPECT_EQ(s->ReadToEnd(), "");
    EXPECT_TRUE(s->Closed);
  }
}

// A request that does not arrive in time is logged with "-" for the status
// it never got.
TEST_F(HostileTest, RequestsThatTimeOutAreLoggedWithoutAStatus) {
  EmulatorOptions o;
  o.RequestTimeout = std::chrono::milliseconds(200);
  Start(o);
  RawConnection slowHead(emu_->Port()), slowBody(emu_->Port());
  ASSERT_TRUE(slowHead.Send("POST /api/v1/auth/ctrl/ShowApp HTTP/1.1\r\nX-Slow: a"));
  const std::string head = request("/api/v1/auth/ctrl/ShowApp", "");
  ASSERT_TRUE(slowBody.Send(head.substr(0, head.find("Content-Length")) + "Content-Length: 100\r\n\r\n{\"app\""));
  for (auto* c : {&slowHead, &slowBody}) {
    EXPECT_EQ(c->ReadToEnd(), "");
    EXPECT_TRUE(c->Closed);
  }
  for (int i = 0; i < 500 && Log().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_THAT(Log(), ::testing::UnorderedElementsAre(
                         ::testing::MatchesRegex(R"(- - - [0-9.]+(ns|µs|ms|s))"),
                         ::testing::MatchesRegex(R"(POST /api/v1/auth/ctrl/ShowApp - [0-9.]+m?s)")));
}

TEST_F(HostileTest, ABurstOfConnectionsIsAllAnswered) {
  EmulatorOptions o;
  o.Threads = 2;
  Start(o);
  std::vector<std::unique_ptr<RawConnection>> burst;
  // All 300 connections are opened before the first request is sent, so they are open together
  // while two threads serve them.
  for (int i = 0; i < 300; ++i) burst.push_back(std::make_unique<RawConnection>(emu_->Port()));
  for (auto& c : burst) ASSERT_TRUE(c->Send(request("/api/v1/auth/ctrl/ShowApp", kShowApps)));
  int answered = 0;
  for (auto& c : burst) answered += statuses(c->ReadUntil(hasReply)) == std::vector<int>{200} ? 1 : 0;
  EXPECT_EQ(answered, 300);
}

// Each reset lands on the connection of the request that drew it: the
// clients see exactly as many resets as were injected, and every other
// request is answered.
TEST_F(HostileTest, ResetsHitOnlyTheirOwnConnectionsUnderLoad) {
  EmulatorOptions o;
  o.FaultRate = 0.3;
  o.Faults = {FaultKind::Reset};
  // Draws happen one at a time under a lock, so the seed fixes the order of outcomes, though not
  // which client thread meets which.
  o.Seed = 5;
  Start(o);
  std::atomic<int> resets{0}, answered{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      test::HttpRequest r;
      r.Token = kToken;
      for (int i = 0; i < 25; ++i) {
        const auto reply = test::Send(emu_->BaseURL() + "/api/v1/auth/ctrl/ShowApp", kShowApps, r);
        // libcurl reports a connection reset while it waits for the reply as a receive error.
        if (reply.Code == CURLE_RECV_ERROR) {
          ++resets;
        } else if (reply.Code == CURLE_OK && reply.Status == 200) {
          ++answered;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(other.load(), 0);
  // A reset that hit a neighbour's connection would upset this count or show up in other.
  EXPECT_EQ(resets.load(), emu_->Faults().Reset);
  // Eight threads with 25 requests each make 200, so none is lost.
  EXPECT_EQ(resets.load() + answered.load(), 200);
  // Guards against an empty success: at a rate of 0.3, about 60 resets are expected.
  EXPECT_GT(resets.load(), 0);
}

}  // namespace
}  // namespace tolvane::emulator
