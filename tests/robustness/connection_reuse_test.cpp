// Connections kept across the operations of a Client: reuse across calls and
// threads, HTTP/2 streams of concurrent calls on one connection, the bounds on
// idle connections, and every way a kept connection can turn out dead when it
// is used again: found dead before the request went out, it is replaced
// unseen; dead after, the request is not sent again but by a visible retry.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <map>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tolvane/emulator/emulator.hpp"
#include "testing/capture.hpp"
#include "testing/h2_server.hpp"
#include "testing/scripted_server.hpp"
#include "tolvane/v2/tolvane.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Reply;
using testing::ScriptedServer;

constexpr const char* kShowApp = "/api/v1/auth/ctrl/ShowApp";
const AppKey kApp{.Organization = "kob2", .Name = "edge-app-demo", .Version = "1.0.0"};

int portOf(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port) : -1;
}

// The client ends of this process's open connections to 127.0.0.1:port.
std::vector<int> socketsTo(int port) {
  std::vector<int> out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (fd <= 2 || fd == dirfd(dir)) continue;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
      continue;
    }
    if (portOf(peer) == port && portOf(local) != port) out.push_back(fd);
  }
  closedir(dir);
  return out;
}

int connectionsTo(int port) { return static_cast<int>(socketsTo(port).size()); }

// Whether every connection to port closes within a few seconds, as idle ones
// do after a short IdleTimeout.
bool idleConnectionsClose(int port) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (connectionsTo(port) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  return connectionsTo(port) == 0;
}

std::shared_ptr<Client> newClient(const std::string& base, bool reuse, ConnectionReuseOptions keep = {},
                                  std::shared_ptr<Logger> logger = nullptr, const std::string& caPem = "") {
  RetryOptions retry;
  retry.InitialDelay = 1ms;
  auto settings = std::make_shared<HTTPClient>();
  settings->CAPem = caPem;
  std::vector<Option> options{WithRetryOptions(retry), WithHTTPClient(settings)};
  if (logger) options.push_back(WithLogger(logger));
  if (reuse) options.push_back(WithConnectionReuse(keep));
  return NewClient(base, std::move(options));
}

std::vector<int> ports(const ScriptedServer& server) {
  std::vector<int> out;
  for (const auto& r : server.Requests()) out.push_back(r.RemotePort);
  return out;
}

TEST(ConnectionReuse, OneConnectionAcrossOperationsAndThreadsClosedWithTheClient) {
  ScriptedServer server;
  server.Script(kShowApp, {Reply(200, "[]")});
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "reuse on" : "reuse off");
    server.ClearRequests();
    auto client = newClient(server.BaseURL(), reuse);
    ASSERT_TRUE(client->ShowApps(Background(), kApp, "EU"));
    std::thread other([&] { EXPECT_TRUE(client->ShowApps(Background(), kApp, "EU")); });
    other.join();
    ASSERT_TRUE(client->ShowApps(Background(), kApp, "EU"));
    const auto seen = ports(server);
    ASSERT_EQ(seen.size(), 3U);
    if (reuse) {
      EXPECT_THAT(seen, ::testing::Each(seen[0]));
      EXPECT_EQ(connectionsTo(server.Port()), 1);
    } else {
      EXPECT_NE(seen[0], seen[1]);
      EXPECT_NE(seen[1], seen[2]);
      EXPECT_EQ(connectionsTo(server.Port()), 0);
    }
    client.reset();
    EXPECT_EQ(connectionsTo(server.Port()), 0);
  }
}

// Over HTTP/2 the calls of many threads at once go out as streams of one
// connection; over HTTP/1.1 (the test above) each needs a connection of its own.
TEST(ConnectionReuse, ConcurrentCallsMultiplexOnOneHTTP2Connection) {
  testing::H2Server server(std::map<std::string, std::string>{{kShowApp, "[]"}});
  if (!server.Available()) GTEST_SKIP() << server.Problem();
  auto client = newClient(server.BaseURL(), true, {}, nullptr, server.CertificatePEM());
  ASSERT_TRUE(client->ShowApps(Background(), kApp, "EU"));  // learns that it speaks HTTP/2
  // The last round ends half of the calls early at every point of their
  // transfer: that ends their streams, not the connection the others use.
  for (bool cut : {false, false, true}) {
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        for (int call = 0; call < 5; ++call) {
          if (cut && i % 2 == 1) {
            auto [ctx, cancel] = WithTimeout(Background(), std::chrono::microseconds(200 * call));
            auto apps = client->ShowApps(ctx, kApp, "EU");
            if (!apps) {
              EXPECT_TRUE(Is(apps.error(), DeadlineExceeded)) << apps.error().Message();
            }
            cancel();
            continue;
          }
          auto apps = client->ShowApps(Background(), kApp, "EU");
          EXPECT_TRUE(apps) << apps.error().Message();
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(connectionsTo(server.Port()), 1);
  }
  client.reset();
  EXPECT_EQ(connectionsTo(server.Port()), 0);

  // The shared connection is closed once idle for IdleTimeout.
  client = newClient(server.BaseURL(), true, {.IdleTimeout = 200ms}, nullptr, server.CertificatePEM());
  ASSERT_TRUE(client->ShowApps(Background(), kApp, "EU"));
  ASSERT_TRUE(client->ShowApps(Background(), kApp, "EU"));
  EXPECT_EQ(connectionsTo(server.Port()), 1);
  EXPECT_TRUE(idleConnectionsClose(server.Port()));
  EXPECT_TRUE(client->ShowApps(Background(), kApp, "EU"));
}

// HTTP settings changed between operations (the trust among them): the next
// operation opens a connection under them and the old one is closed.
TEST(ConnectionReuse, ChangedSettingsStartAFreshConnection) {
  ScriptedServer server(ScriptedServer::Options{.TLS = true});
  server.Script(kShowApp, {Reply(200, "[]")});
  auto client = newClient(server.BaseURL(), true, {}, nullptr, server.CertificatePEM());
  ASSERT_TRUE(client->ShowApps(Background(), kApp, "EU"));
  ASSERT_TRUE(client->ShowApps(Background(), kApp, "EU"));
  auto changed = std::make_shared<HTTPClient>(*client->HTTPClient);
  changed->CAPem += "\n";
  client->HTTPClient = changed;
  ASSERT_TRUE(client->ShowApps(Background(), kApp, "EU"));
  const auto seen = ports(server);
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_EQ(connectionsTo(server.Port()), 1);
}

// A Client without HTTP settings calls with the defaults, the same ones every
// time: its operations share one kept connection, and so do settings equal
// to the defaults.
TEST(ConnectionReuse, NullSettingsAreTheDefaultsEveryTime) {
  ScriptedServer server;
  server.Script(kShowApp, {Reply(200, "[]")});
  auto client = newClient(server.BaseURL(), true);
  client->HTTPClient = nullptr;
  ASSERT_TRUE(client->ShowApps(Background(), kApp, "EU"));
  ASSERT_TRUE(client->ShowApps(Background(), kApp, "EU"));
  client->HTTPClient = std::make_shared<HTTPClient>();
  ASSERT_TRUE(client->ShowApps(Background(), kApp, "EU"));
  const auto seen = ports(server);
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_THAT(seen, ::testing::Each(seen[0]));
  EXPECT_EQ(connectionsTo(server.Port()), 1);
}

// A copy of a Client with other settings shares the kept connections: its
// operation starts fresh ones under its settings, and a connection that an
// operation of the original held meanwhile is closed when that ends, not kept
// idle under the trust it was verified under.
TEST(ConnectionReuse, ConnectionOfReplacedSettingsClosesWhenItsOperationEnds) {
  // (Declared before the server, which joins its threads when it goes.)
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool release = false;
  ScriptedServer server;
  server.Handle("POST", kShowApp, [&](const testing::RecordedRequest&) {
    std::unique_lock lock(mu);
    if (++arrived == 1) cv.wait_for(lock, 5s, [&] { return release; });  // the original's call
    return Reply(200, "[]");
  });
  auto client = newClient(server.BaseURL(), true);
  auto copy = std::make_shared<Client>(*client);
  auto changed = std::make_shared<HTTPClient>(*client->HTTPClient);
  changed->Timeout = 29s;
  copy->HTTPClient = changed;

  std::thread held([&] { EXPECT_TRUE(client->ShowApps(Background(), kApp, "EU")); });
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  ASSERT_TRUE(copy->ShowApps(Background(), kApp, "EU"));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  held.join();
  EXPECT_EQ(connectionsTo(server.Port()), 1);
  ASSERT_TRUE(copy->ShowApps(Background(), kApp, "EU"));
  const auto seen = ports(server);
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(seen[1], seen[2]);
}

TEST(ConnectionReuse, IdleConnectionsBoundedInTimeAndCount) {
  // Every answer waits until four requests are in, so four connections open.
  // (Declared before the server, which joins its threads when it goes.)
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  ScriptedServer server;
  server.Handle("POST", kShowApp, [&](const testing::RecordedRequest&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, 5s, [&] { return arrived >= 4; });
    return Reply(200, "[]");
  });
  auto client = newClient(server.BaseURL(), true, {.IdleTimeout = 300ms, .MaxIdleConns = 2});
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(client->ShowApps(Background(), kApp, "EU")); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(connectionsTo(server.Port()), 2);
  EXPECT_TRUE(idleConnectionsClose(server.Port()));
  // A later call opens a new one.
  EXPECT_TRUE(client->ShowApps(Background(), kApp, "EU"));
}

// A kept connection found dead before any byte of the request went out on it
// is replaced within the attempt: the call succeeds on a fresh connection and
// nothing shows as a retry. Dead means closed by the server while idle, or
// unable to take the request (our end shut for writing: the write fails, and
// libcurl sends the request on a new connection). One that fails after part
// of the answer came fails its attempt, as without reuse.
TEST(ConnectionReuse, KeptConnectionFoundDeadIsReplacedWithoutARetry) {
  struct Case {
    const char* Name;
    Answer Second;                      // the answer on the kept connection
    std::chrono::milliseconds Idle{0};  // waited before the second call
    bool ShutOurEnd = false;            // shut the kept connection for writing first
    std::size_t Requests = 2;           // that the server saw
    bool Retried = false;               // our retry loop shows it
  };
  const std::vector<Case> cases = {
      {"closed by the server's idle timeout", Reply(200, "[]"), 1200ms},
      {"our end shut for writing", Reply(200, "[]"), 0ms, true},
      {"cut off after the headers", testing::CutOffReply(503, "{", 100), 0ms, false, 3, true},
  };
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (tls ? ", https" : ", http"));
      ScriptedServer server(ScriptedServer::Options{.TLS = tls, .KeepAliveTimeout = 1s});
      server.Script(kShowApp, {Reply(200, "[]"), c.Second, Reply(200, "[]")});
      auto logger = std::make_shared<testing::CaptureLogger>();
      auto client = newClient(server.BaseURL(), true, {}, logger, server.CertificatePEM());
      ASSERT_TRUE(client->ShowApps(Background(), kApp, "EU"));
      std::this_thread::sleep_for(c.Idle);
      if (c.ShutOurEnd) {
        const auto kept = socketsTo(server.Port());
        ASSERT_EQ(kept.size(), 1U);
        ASSERT_EQ(shutdown(kept[0], SHUT_WR), 0);
      }
      testing::FdCapture stderrCapture;
      auto second = client->ShowApps(Background(), kApp, "EU");
      ASSERT_TRUE(second) << second.error().Message();
      const std::string retryLog = stderrCapture.Text();
      EXPECT_EQ(retryLog.find("retrying in") != std::string::npos, c.Retried) << retryLog;
      EXPECT_EQ(logger->Count("=== HTTP REQUEST ==="), 2U);

      const auto requests = server.Requests();
      ASSERT_EQ(requests.size(), c.Requests);
      for (const auto& r : requests) EXPECT_EQ(r.Body, requests[0].Body);
      // The second went on the kept connection when the server read it there;
      // the last one on a new connection.
      EXPECT_EQ(requests[1].RemotePort == requests[0].RemotePort, c.Requests == 3);
      EXPECT_NE(requests.back().RemotePort, requests[0].RemotePort);
    }
  }
}

// Each attempt as the observer hears of it.
class AttemptLog final : public CallObserver {
 public:
  void OnAttempt(const AttemptInfo& a) override {
    std::lock_guard lock(mu_);
    attempts_.push_back(a);
  }
  void OnCallEnd(const CallEnd&) override {}
  std::vector<AttemptInfo> Of(std::string_view operation) {
    std::lock_guard lock(mu_);
    std::vector<AttemptInfo> out;
    for (const auto& a : attempts_) {
      if (a.Call.Operation == operation) out.push_back(a);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<AttemptInfo> attempts_;
};

// A controller that read a request on a kept connection and then closed or
// reset it without answering may have acted on it (a CreateApp sent again
// would be answered "already exists"). The request is not sent again unseen:
// the attempt fails as on a new connection, and a retry is one the log, the
// observer and MaxRetries know of.
TEST(ConnectionReuse, RequestReadOnAKeptConnectionIsNeverSentAgainUnseen) {
  constexpr const char* kCreateApp = "/api/v1/auth/ctrl/CreateApp";
  struct Fault {
    const char* Name;
    Answer Drop;
    const char* Cause;  // as libcurl tells it for a new connection
  };
  const Fault faults[] = {
      {"closed", testing::CloseConnection(), "Empty reply from server"},
      {"reset", testing::ResetConnection(), "Recv failure: Connection reset by peer"},
  };
  NewAppInput in;
  in.Region = "EU";
  in.App.Key = kApp;
  for (bool tls : {false, true}) {
    for (const Fault& f : faults) {
      for (std::int64_t maxRetries : {0, 1}) {
        SCOPED_TRACE(fmt::format("{}, {}, MaxRetries {}", f.Name, tls ? "https" : "http", maxRetries));
        ScriptedServer server(ScriptedServer::Options{.TLS = tls});
        server.Script(kShowApp, {Reply(200, "[]")});
        server.Script(kCreateApp, {f.Drop, Reply(200, "{}")});
        auto settings = std::make_shared<HTTPClient>();
        settings->CAPem = server.CertificatePEM();
        auto observer = std::make_shared<AttemptLog>();
        auto client = NewClient(server.BaseURL(),
                                {WithRetryOptions(RetryOptions{.MaxRetries = maxRetries, .InitialDelay = 1ms}),
                                 WithHTTPClient(settings), WithLogger(std::make_shared<testing::CaptureLogger>()),
                                 WithConnectionReuse(), WithObserver(observer)});
        ASSERT_TRUE(client->ShowApps(Background(), kApp, "EU"));  // leaves the connection kept

        testing::FdCapture stderrCapture;
        const Error err = client->CreateApp(Background(), in);
        const std::string retryLog = stderrCapture.Text();
        const std::string url = server.URL(kCreateApp);
        const auto seen = server.Requests(kCreateApp);
        const auto attempts = observer->Of("CreateApp");
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(maxRetries + 1));
        ASSERT_EQ(attempts.size(), seen.size());
        EXPECT_EQ(seen[0].RemotePort, server.Requests(kShowApp)[0].RemotePort);  // it went on the kept one
        EXPECT_THAT(attempts[0].TransportError.Message(), ::testing::HasSubstr(f.Cause));
        EXPECT_EQ(attempts[0].WillRetry, maxRetries > 0);
        EXPECT_THAT(retryLog, ::testing::HasSubstr("[ERR] POST " + url + " request failed: POST " + url + ": " +
                                                   f.Cause));
        if (maxRetries == 0) {
          EXPECT_EQ(err.Message(), "CreateApp failed: HTTP request failed: POST " + url +
                                       " giving up after 1 attempt(s): POST " + url + ": " + f.Cause);
        } else {
          EXPECT_FALSE(err) << err.Message();
          EXPECT_EQ(attempts[1].StatusCode, 200);
          EXPECT_THAT(retryLog, ::testing::HasSubstr("POST " + url + ": retrying in"));
        }
      }
    }
  }
}

TEST(ConnectionReuse, EmulatorClosingIdleConnections) {
  emulator::EmulatorOptions opts;
  opts.AllowAnonymous = true;
  opts.KeepAliveTimeout = 1s;
  emulator::Emulator emu(opts);
  ASSERT_FALSE(emu.Start());
  auto client = newClient(emu.BaseURL(), true);
  NewAppInput in;
  in.Region = "EU";
  in.App.Key = kApp;
  in.App.Deployment = "kubernetes";
  in.App.ImageType = "ImageTypeDocker";
  in.App.ImagePath = "docker.example.com/kob2/edge-app-demo:1.0.0";
  ASSERT_FALSE(client->CreateApp(Background(), in));
  std::this_thread::sleep_for(1200ms);
  testing::FdCapture stderrCapture;
  auto app = client->ShowApp(Background(), kApp, "EU");
  ASSERT_TRUE(app) << app.error().Message();
  EXPECT_EQ(app->Key, kApp);
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(client->DeleteApp(Background(), kApp, "EU"));
  int64_t total = 0;
  for (const auto& [path, n] : emu.RequestCounts()) total += n;
  EXPECT_EQ(total, 3);
  EXPECT_EQ(stderrCapture.Text(), "");
}

// Errors, timeouts and cancellation read as they do without reuse (but for
// the milliseconds in libcurl's texts), and the next call still works.
TEST(ConnectionReuse, FailuresReadAsWithoutReuse) {
  ScriptedServer server;
  server.Script(kShowApp, {Reply(200, "[]")});
  server.Script(std::string("/stall") + kShowApp, {testing::Stall()});
  server.Script(std::string("/busy") + kShowApp, {Reply(503, R"({"message":"busy"})")});
  auto messages = [&](bool reuse) {
    auto settings = std::make_shared<HTTPClient>();
    settings->Timeout = 200ms;
    std::vector<Option> options{WithHTTPClient(settings),
                                WithRetryOptions(RetryOptions{.MaxRetries = 1, .InitialDelay = 1ms})};
    if (reuse) options.push_back(WithConnectionReuse());
    auto client = NewClient(server.BaseURL(), options);
    // Copies share the kept connections; each sends to a path of its own.
    auto at = [&](const char* prefix) {
      Client c = *client;
      c.BaseURL = server.URL(prefix);
      return c;
    };
    std::vector<std::string> out;
    auto note = [&](const Result<std::vector<App>>& r) {
      out.push_back(r ? "ok" : std::regex_replace(r.error().Message(), std::regex("[0-9]+"), "N"));
    };
    note(client->ShowApps(Background(), kApp, "EU"));
    note(at("/stall").ShowApps(Background(), kApp, "EU"));
    note(at("/busy").ShowApps(Background(), kApp, "EU"));
    auto [ctx, cancel] = WithCancel(Background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    note(at("/stall").ShowApps(ctx, kApp, "EU"));
    canceller.join();
    note(client->ShowApps(Background(), kApp, "EU"));
    return out;
  };
  const auto on = messages(true);
  EXPECT_EQ(on, messages(false));
  ASSERT_EQ(on.size(), 5U);
  EXPECT_EQ(on[0], "ok");
  EXPECT_THAT(on[1], ::testing::HasSubstr("Operation timed out after N milliseconds"));
  EXPECT_THAT(on[2], ::testing::HasSubstr("giving up after N attempt(s)"));
  EXPECT_THAT(on[3], ::testing::HasSubstr("context canceled"));
  EXPECT_EQ(on[4], "ok");
}

}  // namespace
}  // namespace tolvane
