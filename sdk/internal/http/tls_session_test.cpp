// TLS sessions shared across operations: each operation's transport opens a
// connection of its own, yet the second and later handshakes with a server
// resume the session of an earlier one. The server itself reports, for every
// handshake, whether it resumed a session (OpenSSL's SSL_session_reused), so
// nothing here depends on timing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/http/transport.hpp"
#include "testing/matchers.hpp"
#include "testing/test_certificate.hpp"

// ThreadSanitizer: cpp-httplib and OpenSSL are shared libraries built
// without it. OpenSSL frees a TLS session shared between connections when its
// atomic reference count drops to zero, which the sanitizer cannot see, so it
// reports the free as racing with the last reader; calls made from inside
// either library are exempt, ours stay checked. (The scripted server, which
// defines the httplib half of this, is not linked here.)
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\ncalled_from_lib:libcrypto.so\ncalled_from_lib:libssl.so\n";
}

namespace tolvane::internal::http {
namespace {

using tolvane::testing::IsOk;
using tolvane::testing::MessageHasSubstr;
using tolvane::testing::TestCertificate;

struct Handshake {
  int ClientPort = 0;  // a different port means a different connection
  bool Resumed = false;
};

// An HTTPS server on 127.0.0.1 that answers every POST with {} and records
// each completed handshake.
class HandshakeRecordingServer {
 public:
  HandshakeRecordingServer()
      : server_([this](SSL_CTX& ctx) {
          SSL_CTX_set_app_data(&ctx, this);
          SSL_CTX_set_info_callback(&ctx, &HandshakeRecordingServer::onInfo);
          return SSL_CTX_use_certificate(&ctx, cert_.Certificate()) == 1 &&
                 SSL_CTX_use_PrivateKey(&ctx, cert_.Key()) == 1;
        }) {
    server_.Post(".*",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    // Short, so that stopping does not wait on idle keep-alive connections.
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HandshakeRecordingServer() {
    server_.stop();
    thread_.join();
  }
  HandshakeRecordingServer(const HandshakeRecordingServer&) = delete;
  HandshakeRecordingServer& operator=(const HandshakeRecordingServer&) = delete;

  [[nodiscard]] std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/x"; }
  [[nodiscard]] const std::string& PEM() const { return cert_.PEM(); }
  [[nodiscard]] std::vector<Handshake> Handshakes() const {
    std::lock_guard lock(mu_);
    return handshakes_;
  }

 private:
  static void onInfo(const SSL* ssl, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
    auto* self = static_cast<HandshakeRecordingServer*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    Handshake h;
    h.Resumed = SSL_session_reused(ssl) == 1;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(SSL_get_fd(ssl), reinterpret_cast<sockaddr*>(&peer), &len) == 0)
      h.ClientPort = ntohs(peer.sin_port);
    std::lock_guard lock(self->mu_);
    self->handshakes_.push_back(h);
  }

  TestCertificate cert_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Handshake> handshakes_;
};

// One operation: a new transport (so a new connection pool) and one call.
Result<Response> operation(const std::string& url, const std::string& caPem) {
  RetryOptions opts;
  opts.MaxRetries = 0;
  auto settings = std::make_shared<HTTPClient>();
  settings->CAPem = caPem;
  return NewTransport(opts, nullptr, nullptr, settings)->CallEncoded(Background(), "POST", url, "{}");
}

TEST(TLSSessionTest, SecondOperationResumesTheSessionOnANewConnection) {
  HandshakeRecordingServer server;
  ASSERT_THAT(operation(server.URL(), server.PEM()), IsOk());
  ASSERT_THAT(operation(server.URL(), server.PEM()), IsOk());

  auto hs = server.Handshakes();
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_FALSE(hs[0].Resumed);
  EXPECT_TRUE(hs[1].Resumed);
  // Connections stay with their operation: the second one is new.
  EXPECT_NE(hs[0].ClientPort, hs[1].ClientPort);
}

TEST(TLSSessionTest, SessionsAreSharedOnlyAmongTransportsWithTheSameTrust) {
  HandshakeRecordingServer server;
  const TestCertificate other;
  ASSERT_THAT(operation(server.URL(), server.PEM()), IsOk());
  // Trusting more than the first transport: verified afresh, not resumed.
  ASSERT_THAT(operation(server.URL(), server.PEM() + other.PEM()), IsOk());
  ASSERT_THAT(operation(server.URL(), server.PEM()), IsOk());
  // Trusting less (the system's store only): the session of a server that it
  // would not have verified is no way in.
  EXPECT_THAT(operation(server.URL(), ""), MessageHasSubstr("SSL certificate problem: self-signed certificate"));

  auto hs = server.Handshakes();
  ASSERT_EQ(hs.size(), 3u);  // the untrusting one never completes a handshake
  EXPECT_FALSE(hs[0].Resumed);
  EXPECT_FALSE(hs[1].Resumed);
  EXPECT_TRUE(hs[2].Resumed);
}

// The anchors are parsed once per trust and handed to each connection; they
// must still be exactly the given ones.
TEST(TLSSessionTest, EachTrustAcceptsItsOwnAnchorsOnly) {
  HandshakeRecordingServer server;
  const TestCertificate other;
  EXPECT_THAT(operation(server.URL(), other.PEM()), MessageHasSubstr("SSL certificate problem"));
  EXPECT_THAT(operation(server.URL(), other.PEM() + server.PEM()), IsOk());
  EXPECT_THAT(operation(server.URL(), other.PEM()), MessageHasSubstr("SSL certificate problem"));
}

TEST(TLSSessionTest, TransportsOnManyThreadsShareSessionsButNoConnections) {
  HandshakeRecordingServer server;
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 10;
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i) {
        auto resp = operation(server.URL(), server.PEM());
        if (!resp) {
          std::lock_guard lock(mu);
          failures.push_back(resp.error().Message());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());

  auto hs = server.Handshakes();
  ASSERT_EQ(hs.size(), static_cast<std::size_t>(kThreads * kCallsEach));
  std::set<int> ports;
  int resumed = 0;
  for (const auto& h : hs) {
    ports.insert(h.ClientPort);
    resumed += h.Resumed ? 1 : 0;
  }
  EXPECT_EQ(ports.size(), hs.size());
  // Sequentially every handshake after the first resumes (see above). With
  // eight threads at once 78-90 % did here; the others made a full handshake,
  // which costs time but is never wrong.
  EXPECT_GE(resumed, kThreads * kCallsEach / 2);
}

}  // namespace
}  // namespace tolvane::internal::http
