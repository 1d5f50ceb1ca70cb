// Fault injection as a client sees it: what each kind does to a reply (over
// HTTP and TLS), the same sequence from the same seed, which faulted requests
// were still carried out, and a long stall cut short by Stop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tolvane/emulator/emulator.hpp"
#include "emulator/test_http.hpp"
#include "testing/test_certificate.hpp"

namespace tolvane::emulator {
namespace {

using test::HttpReply;
using test::HttpRequest;

constexpr const char* kToken = "fault-token";
constexpr const char* kShowApps = R"({"app":{"key":{"organization":"kob2"}},"region":"EU"})";

EmulatorOptions faultOptions(std::vector<FaultKind> kinds, double rate) {
  EmulatorOptions o;
  o.Tokens = {kToken};
  o.Username = "alice";
  o.Password = "s3cret";
  o.FaultRate = rate;
  o.Faults = std::move(kinds);
  o.LatencyDuration = std::chrono::milliseconds(120);
  o.StallDuration = std::chrono::milliseconds(120);
  return o;
}

HttpReply showApps(const Emulator& emu, long timeoutMs = 5000) {
  HttpRequest r;
  r.Token = kToken;
  r.TimeoutMs = timeoutMs;
  return test::Send(emu.BaseURL() + "/api/v1/auth/ctrl/ShowApp", kShowApps, r);
}

// How a client sees one reply, as a short word.
std::string outcome(const HttpReply& r) {
  switch (r.Code) {
    case CURLE_OK:
      return r.Status == 503 ? "503" : std::to_string(r.Status);
    case CURLE_RECV_ERROR:
      return "reset";
    case CURLE_PARTIAL_FILE:
      return "cutoff";
    case CURLE_GOT_NOTHING:
      return "nothing";
    default:
      return std::string("curl:") + curl_easy_strerror(r.Code);
  }
}

TEST(FaultInjection, EachKindLooksAsItShouldToAClient) {
  struct Case {
    FaultKind kind;
    std::string want;
  };
  const Case cases[] = {
      {FaultKind::Status503, "503"}, {FaultKind::Reset, "reset"}, {FaultKind::Cutoff, "cutoff"},
      {FaultKind::Stall, "nothing"},  // silence, then the connection closes without a reply
      {FaultKind::Latency, "200"},
  };
  for (const auto& c : cases) {
    Emulator emu(faultOptions({c.kind}, 1.0));
    ASSERT_FALSE(emu.Start());
    const HttpReply r = showApps(emu);
    EXPECT_EQ(outcome(r), c.want) << FaultKindName(c.kind) << ": " << r.Error;
    if (c.kind == FaultKind::Latency || c.kind == FaultKind::Stall) {
      EXPECT_GE(r.Elapsed, std::chrono::milliseconds(110)) << FaultKindName(c.kind);
    }
    if (c.kind == FaultKind::Reset || c.kind == FaultKind::Stall) {
      EXPECT_EQ(r.Status, 0);  // not even a status line arrived
    }
    if (c.kind == FaultKind::Status503) {
      EXPECT_THAT(r.Body, ::testing::HasSubstr("\"message\""));
    }
    if (c.kind == FaultKind::Latency) {
      EXPECT_EQ(r.Body, "[]");
    }
    EXPECT_EQ(emu.Faults().Total(), 1);
  }
}

TEST(FaultInjection, ResetsAndCutOffsWorkOverTLS) {
  tolvane::testing::TestCertificate cert;
  for (auto [kind, want] : {std::pair{FaultKind::Reset, "reset"}, std::pair{FaultKind::Cutoff, "cutoff"}}) {
    auto o = faultOptions({kind}, 1.0);
    o.TLSCertPEM = cert.PEM();
    o.TLSKeyPEM = cert.KeyPEM();
    Emulator emu(o);
    ASSERT_FALSE(emu.Start());
    HttpRequest r;
    r.Token = kToken;
    r.CAPem = cert.PEM();
    const HttpReply reply = test::Send(emu.BaseURL() + "/api/v1/auth/ctrl/ShowApp", kShowApps, r);
    EXPECT_EQ(outcome(reply), want) << reply.Error;
  }
}

TEST(FaultInjection, ASeedRepeatsTheSameSequenceWithEveryKind) {
  const auto run = [](uint64_t seed) {
    auto o = faultOptions({}, 0.6);  // empty list: every kind
    o.Seed = seed;
    o.StallDuration = std::chrono::milliseconds(20);
    o.LatencyDuration = std::chrono::milliseconds(5);
    Emulator emu(o);
    EXPECT_FALSE(emu.Start());
    std::string seq;
    for (int i = 0; i < 60; ++i) seq += outcome(showApps(emu)) + " ";
    const FaultStats s = emu.Faults();
    EXPECT_GT(s.Status503, 0);
    EXPECT_GT(s.Reset, 0);
    EXPECT_GT(s.Cutoff, 0);
    EXPECT_GT(s.Stall, 0);
    EXPECT_GT(s.Latency, 0);
    EXPECT_GT(60 - s.Total(), 0);  // and some requests get through untouched
    return seq;
  };
  const std::string first = run(42);
  EXPECT_EQ(run(42), first);
  EXPECT_NE(run(7), first);
}

// A 503 or a reset leaves the store as it was; a cut-off reply is a reply
// lost on its way, so its request has been carried out.
TEST(FaultInjection, OnlyACutOffReplyCarriesItsRequestOutAndTheLoginIsSpared) {
  for (auto [kind, created] : {std::pair{FaultKind::Status503, false}, std::pair{FaultKind::Reset, false},
                               std::pair{FaultKind::Cutoff, true}}) {
    SCOPED_TRACE(std::string(FaultKindName(kind)));
    Emulator emu(faultOptions({kind}, 1.0));
    ASSERT_FALSE(emu.Start());
    const HttpReply login = test::Send(emu.BaseURL() + "/api/v1/login", R"({"username":"alice","password":"s3cret"})");
    EXPECT_EQ(login.Status, 200) << login.Body;
    HttpRequest r;
    r.Token = kToken;
    const HttpReply reply =
        test::Send(emu.BaseURL() + "/api/v1/auth/ctrl/CreateApp",
                   R"({"region":"EU","app":{"key":{"organization":"kob2","name":"a","version":"1"}}})", r);
    EXPECT_EQ(outcome(reply), FaultKindName(kind)) << reply.Error;
    EXPECT_EQ(emu.AppKeys("EU").size(), created ? 1U : 0U);
    EXPECT_EQ(emu.Faults().Total(), 1);
    // Unauthenticated requests are refused before any fault is drawn.
    r.Token = "wrong";
    EXPECT_EQ(test::Send(emu.BaseURL() + "/api/v1/auth/ctrl/ShowApp", kShowApps, r).Status, 401);
  }
}

TEST(FaultInjection, StopCutsALongStallShort) {
  auto o = faultOptions({FaultKind::Stall}, 1.0);
  o.StallDuration = std::chrono::seconds(60);
  auto emu = std::make_unique<Emulator>(o);
  ASSERT_FALSE(emu->Start());
  HttpReply stalled;
  std::thread client([&] { stalled = showApps(*emu, 30000); });
  while (emu->Faults().Stall == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = std::chrono::steady_clock::now();
  emu->Stop();
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_NE(stalled.Code, CURLE_OK);
}

}  // namespace
}  // namespace tolvane::emulator
