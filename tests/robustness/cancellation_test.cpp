// How soon a call returns once its context is cancelled, in each phase of a
// call: TCP connect, TLS handshake, waiting for the headers, reading a body
// that trickles in, waiting between attempts, and a name lookup that never
// gets an answer. The bound asserted is generous, so a loaded machine does not
// fail it; the measured percentiles are printed (the goal is a p99 of 10 ms).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/matchers.hpp"
#include "testing/process.hpp"
#include "testing/scripted_server.hpp"
#include "tolvane/v2/tolvane.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using namespace tolvane::testing::matchers;

constexpr int kIterations = 20;
constexpr auto kGenerousBound = 500ms;
const char* const kExpected = "ShowApps failed: HTTP request failed: context canceled";

// Runs call on its own thread, cancels its context once inPhase() returns,
// and gives the time from the cancel to the call's return, with its error.
struct Measured {
  std::chrono::nanoseconds latency{0};
  Error err;
};
Measured cancelDuring(const Client& c, const std::function<void()>& inPhase) {
  auto [ctx, cancel] = WithCancel(Background());
  Measured m;
  SteadyClock::time_point returned;
  std::thread call([&, ctx = ctx] {
    auto apps = c.ShowApps(ctx, AppKey{.Organization = "org"}, "EU");
    m.err = apps ? Error() : apps.error();
    returned = SteadyClock::now();
  });
  inPhase();
  const auto cancelled = SteadyClock::now();
  cancel();
  call.join();
  m.latency = returned - cancelled;
  return m;
}

// Cancels kIterations calls in one phase, checks every error and the bound,
// and prints the percentiles.
void measurePhase(const char* phase, const Client& c, const std::function<void(int)>& inPhase) {
  std::vector<std::chrono::nanoseconds> latencies;
  for (int i = 0; i < kIterations; ++i) {
    const Measured m = cancelDuring(c, [&] { inPhase(i); });
    EXPECT_THAT(m.err, HasMessage(kExpected)) << phase << ", iteration " << i;
    EXPECT_THAT(m.err, IsError(Canceled)) << phase;
    EXPECT_LT(m.latency, kGenerousBound) << phase << ", iteration " << i;
    latencies.push_back(m.latency);
  }
  std::sort(latencies.begin(), latencies.end());
  auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const auto p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  std::printf("cancellation latency, %-28s n=%d p50=%.2fms p99=%.2fms max=%.2fms\n", phase, kIterations,
              ms(latencies[latencies.size() / 2]), ms(p99), ms(latencies.back()));
  std::fflush(stdout);
}

std::shared_ptr<Client> clientFor(const std::string& baseURL, RetryOptions retry = {}) {
  auto http = std::make_shared<HTTPClient>();
  http->Timeout = 60s;  // far beyond every wait here: only the cancel ends the calls
  return NewClient(baseURL, WithHTTPClient(http), WithAuthProvider(NewStaticTokenProvider("cancel-test-token")),
                   WithRetryOptions(retry));
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// connect to it waits for the handshake.
class BlackholePort {
 public:
  BlackholePort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 0) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 3; ++i) {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fill_.push_back(s);
    }
    std::this_thread::sleep_for(50ms);
  }
  ~BlackholePort() {
    for (int s : fill_) close(s);
    close(fd_);
  }
  [[nodiscard]] std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Whether a new connect really waits.
  [[nodiscard]] bool Stalls() const {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    (void)connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{s, POLLOUT, 0};
    const int ready = poll(&p, 1, 200);
    close(s);
    return ready == 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fill_;
};

// Answers every request with headers announcing a large body, then sends one
// byte of it every few milliseconds until it stops.
class TrickleServer {
 public:
  TrickleServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TrickleServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    close(fd_);
  }
  [[nodiscard]] std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits until the body of the n-th reply has begun (n counts from 1).
  [[nodiscard]] bool WaitForBodies(int n) const {
    for (auto until = SteadyClock::now() + 5s; SteadyClock::now() < until; std::this_thread::sleep_for(1ms)) {
      if (bodies_.load() >= n) return true;
    }
    return false;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    // The request: headers, then the Content-Length bytes of its body.
    std::string in;
    char buf[4096];
    while (!stop_) {
      const auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        if (const auto at = in.find("Content-Length: "); at != std::string::npos)
          length = std::stoul(in.substr(at + 16));
        if (in.size() >= end + 4 + length) break;
      }
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) {
        close(c);
        return;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n[";
    (void)send(c, head.data(), head.size(), MSG_NOSIGNAL);
    ++bodies_;
    while (!stop_ && send(c, " ", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(5ms);
    close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> bodies_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // only the acceptor adds, only the destructor joins
};

TEST(CancelLatency, DuringTCPConnect) {
  BlackholePort port;
  if (!port.Stalls()) GTEST_SKIP() << "connects to a full accept queue do not stall on this kernel";
  const auto c = clientFor(port.BaseURL());
  measurePhase("TCP connect (full backlog)", *c, [](int) { std::this_thread::sleep_for(30ms); });
}

TEST(CancelLatency, DuringTLSHandshake) {
  testing::SilentListener silent;
  const auto c = clientFor(silent.URL("https", ""));
  measurePhase("TLS handshake (silent peer)", *c, [](int) { std::this_thread::sleep_for(30ms); });
}

TEST(CancelLatency, WhileWaitingForHeaders) {
  testing::ScriptedServer server;
  server.Script("/api/v1/auth/ctrl/ShowApp", {testing::Stall()});
  const auto c = clientFor(server.BaseURL());
  measurePhase("waiting for headers (stall)", *c, [&](int i) {
    ASSERT_TRUE(server.WaitForRequests(static_cast<std::size_t>(i) + 1, 5s));
    std::this_thread::sleep_for(10ms);
  });
}

TEST(CancelLatency, WhileReadingASlowBody) {
  TrickleServer server;
  const auto c = clientFor(server.BaseURL());
  measurePhase("reading a slow body", *c, [&](int i) {
    ASSERT_TRUE(server.WaitForBodies(i + 1));
    std::this_thread::sleep_for(20ms);
  });
}

TEST(CancelLatency, WhileWaitingBetweenAttempts) {
  testing::ScriptedServer server;
  server.Script("/api/v1/auth/ctrl/ShowApp", {testing::Reply(503, R"({"message":"busy"})")});
  RetryOptions retry;
  retry.InitialDelay = 10s;  // the wait a cancel must cut short
  const auto c = clientFor(server.BaseURL(), retry);
  measurePhase("waiting between attempts", *c, [&](int i) {
    ASSERT_TRUE(server.WaitForRequests(static_cast<std::size_t>(i) + 1, 5s));
    std::this_thread::sleep_for(20ms);
  });
}

// ---------------------------------------------------------------------------
// Name lookup. It needs a resolver that never answers, which only a private
// network and mount namespace can give without touching the machine: the
// test runs itself again under unshare(1), where it brings up the loopback
// interface, mounts a resolv.conf naming 127.0.0.1 over /etc/resolv.conf and
// listens on 127.0.0.1:53 without ever answering.

constexpr const char* kInNamespace = "TOLVANE_CANCEL_TEST_IN_PRIVATE_NETNS";

bool bringUpLoopback() {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

void nameLookupInsideNamespace() {
  ASSERT_TRUE(bringUpLoopback());
  char path[] = "/tmp/tolvane-resolv-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string conf = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  ASSERT_EQ(write(fd, conf.data(), conf.size()), static_cast<ssize_t>(conf.size()));
  close(fd);
  ASSERT_EQ(mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);

  const int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(53);
  ASSERT_EQ(bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);

  const auto c = clientFor("http://controller.vexlo.test:8080");
  measurePhase("name lookup (silent resolver)", *c, [&](int) {
    // The lookup has begun once its query arrives; it is never answered.
    pollfd p{dns, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "no query reached the resolver";
    char buf[512];
    while (recv(dns, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    std::this_thread::sleep_for(10ms);
  });
  close(dns);
  umount("/etc/resolv.conf");
  unlink(path);
}

TEST(CancelLatency, DuringNameLookup) {
  if (std::getenv(kInNamespace) != nullptr) {
    nameLookupInsideNamespace();
    return;
  }
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root and /usr/bin/unshare for a private network namespace with a resolver that never "
                    "answers; not run";
  }
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  tolvane::testing::ProcessOptions o;
  o.Args = {"-n", "-m", self, "--gtest_filter=CancelLatency.DuringNameLookup"};
  o.Env = {{kInNamespace, "1"}};
  o.MergeErr = true;
  const tolvane::testing::ProgramRun run = tolvane::testing::RunProgram("/usr/bin/unshare", o);
  ASSERT_EQ(run.StartError, "");
  EXPECT_FALSE(run.TimedOut) << "did not finish within a minute";
  const std::string& output = run.Out;
  if (const auto at = output.find("cancellation latency"); at != std::string::npos) {
    std::fputs(output.substr(at, output.find('\n', at) + 1 - at).c_str(), stdout);
  }
  if (output.find("unshare failed") != std::string::npos || output.find("unshare: ") != std::string::npos) {
    GTEST_SKIP() << "unshare(1) could not make the namespaces here: " << output;
  }
  EXPECT_EQ(run.Status, 0) << output;
}

}  // namespace
}  // namespace tolvane
