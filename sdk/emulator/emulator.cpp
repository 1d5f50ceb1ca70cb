#include "emulator/emulator.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "emulator/store.hpp"
#include "emulator/wire.hpp"
#include "tolvane/v2/duration.hpp"

namespace tolvane::emulator {

std::string_view FaultKindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::Status503:
      return "503";
    case FaultKind::Reset:
      return "reset";
    case FaultKind::Cutoff:
      return "cutoff";
    case FaultKind::Stall:
      return "stall";
    case FaultKind::Latency:
      return "latency";
  }
  return "unknown";
}

std::vector<CloudletSeed> DefaultCloudlets() {
  CloudletSeed munich;
  munich.Cloudlet.Key = {"MarveskOP", "Munich"};
  munich.Cloudlet.Location = {48.1351, 11.5820};
  munich.Cloudlet.IpSupport = "IpSupportDynamic";
  munich.Cloudlet.NumDynamicIps = 254;
  munich.Cloudlet.State = "CloudletStateReady";
  munich.Cloudlet.Flavor = {"EU.large"};
  munich.Cloudlet.PhysicalName = "munich-edge-01";
  munich.Cloudlet.Region = "EU";
  munich.Cloudlet.NotifySrvAddr = "127.0.0.1:50052";
  munich.Manifest =
      "apiVersion: v1\n"
      "kind: CloudletManifest\n"
      "metadata:\n"
      "  name: munich-edge-01\n"
      "  operator: MarveskOP\n"
      "  city: München\n"
      "spec:\n"
      "  platform: kubernetes\n"
      "  nodes: 3\n";
  munich.Usage = {{"cpu", int64_t{4}}, {"memory", std::string("16Gi")}, {"gpu", false}, {"disk", int64_t{1000000}}};

  CloudletSeed lisbon;
  lisbon.Cloudlet.Key = {"MarveskOP", "Lisbon"};
  lisbon.Cloudlet.Location = {38.7223, -9.1393};
  lisbon.Cloudlet.IpSupport = "IpSupportDynamic";
  lisbon.Cloudlet.NumDynamicIps = 62;
  lisbon.Cloudlet.State = "CloudletStateReady";
  lisbon.Cloudlet.Flavor = {"EU.medium"};
  lisbon.Cloudlet.PhysicalName = "lisbon-edge-01";
  lisbon.Cloudlet.Region = "EU";
  lisbon.Cloudlet.NotifySrvAddr = "127.0.0.1:50053";
  lisbon.Manifest =
      "apiVersion: v1\n"
      "kind: CloudletManifest\n"
      "metadata:\n"
      "  name: lisbon-edge-01\n"
      "  operator: MarveskOP\n"
      "spec:\n"
      "  platform: kubernetes\n"
      "  nodes: 1\n";
  lisbon.Usage = {{"cpu", int64_t{2}}, {"memory", std::string("8Gi")}, {"gpu", true}, {"load", 0.25}};
  return {munich, lisbon};
}

namespace {

using SteadyClock = std::chrono::steady_clock;

enum class Endpoint {
  Login,
  CreateApp,
  ShowApp,
  DeleteApp,
  CreateAppInst,
  ShowAppInst,
  RefreshAppInst,
  DeleteAppInst,
  ShowCloudlet,
  GetCloudletManifest,
  GetCloudletResourceUsage,
};

const std::unordered_map<std::string, Endpoint>& endpoints() {
  static const std::unordered_map<std::string, Endpoint> table = {
      {"/api/v1/login", Endpoint::Login},
      {"/api/v1/auth/ctrl/CreateApp", Endpoint::CreateApp},
      {"/api/v1/auth/ctrl/ShowApp", Endpoint::ShowApp},
      {"/api/v1/auth/ctrl/DeleteApp", Endpoint::DeleteApp},
      {"/api/v1/auth/ctrl/CreateAppInst", Endpoint::CreateAppInst},
      {"/api/v1/auth/ctrl/ShowAppInst", Endpoint::ShowAppInst},
      {"/api/v1/auth/ctrl/RefreshAppInst", Endpoint::RefreshAppInst},
      {"/api/v1/auth/ctrl/DeleteAppInst", Endpoint::DeleteAppInst},
      {"/api/v1/auth/ctrl/ShowCloudlet", Endpoint::ShowCloudlet},
      {"/api/v1/auth/ctrl/GetCloudletManifest", Endpoint::GetCloudletManifest},
      {"/api/v1/auth/ctrl/GetCloudletResourceUsage", Endpoint::GetCloudletResourceUsage},
  };
  return table;
}

// What the request log needs to know about the request a worker is serving.
// The server runs each request start to finish on one worker thread, from the
// pre-routing hook through the logger, so a thread-local record suffices.
struct RequestTrace {
  SteadyClock::time_point Start{};
  std::optional<FaultKind> Fault;
  bool NoReply = false;  // the connection was closed without a reply
};
thread_local RequestTrace tlTrace;

// A request path as it may appear in a log line: no control characters, and
// bounded, so a crafted path cannot forge or flood log lines.
std::string printablePath(const std::string& path) {
  std::string out;
  for (char c : path.substr(0, 200)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7F) ? '?' : c;
  }
  if (path.size() > 200) out += "...";
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isJSONContentType(const std::string& value) {
  std::string_view v(value);
  v = trim(v.substr(0, v.find(';')));
  return equalsIgnoreCase(v, "application/json");
}

// Comparison that takes the same time wherever the texts differ.
bool secretEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string randomToken() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The OpenSSL generator does not fail on Linux once seeded; fall back to
    // the system's entropy anyway rather than issue a guessable token.
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Which sockets of this process belong to the server: the local side is the
// listening address and port, and, to pick one connection, the peer side is
// the client's address and port. Empty addresses and a peer port of -1 match
// anything.
struct ConnectionMatch {
  std::string LocalHost;
  int LocalPort = 0;
  std::string PeerHost;
  int PeerPort = -1;
};

// The listening address in the form getnameinfo gives, or empty when it is a
// wildcard or a name, which then matches any local address.
std::string normalizedHost(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  char buf[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if (v4.s_addr == htonl(INADDR_ANY)) return {};
    return inet_ntop(AF_INET, &v4, buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return {};
    return inet_ntop(AF_INET6, &v6, buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
  }
  return {};
}

// One TCP socket of this process as the kernel lists it in /proc/net.
struct SocketEntry {
  std::string LocalHost, PeerHost;
  int LocalPort = 0, PeerPort = 0;
  bool Listening = false;
  unsigned long Inode = 0;
};

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): each 32-bit
// word is printed as the kernel holds it in memory, so reading it back as a
// native integer restores the address bytes.
bool parseProcAddress(std::string_view text, std::string& host, int& port) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view addr = text.substr(0, colon);
  port = static_cast<int>(std::strtol(std::string(text.substr(colon + 1)).c_str(), nullptr, 16));
  char buf[INET6_ADDRSTRLEN];
  if (addr.size() == 8) {
    in_addr v4{};
    v4.s_addr = static_cast<std::uint32_t>(std::strtoul(std::string(addr).c_str(), nullptr, 16));
    if (inet_ntop(AF_INET, &v4, buf, sizeof buf) == nullptr) return false;
  } else if (addr.size() == 32) {
    in6_addr v6{};
    for (int i = 0; i < 4; ++i) {
      const auto word = static_cast<std::uint32_t>(
          std::strtoul(std::string(addr.substr(static_cast<std::size_t>(i) * 8, 8)).c_str(), nullptr, 16));
      std::memcpy(&v6.s6_addr[i * 4], &word, sizeof word);
    }
    if (inet_ntop(AF_INET6, &v6, buf, sizeof buf) == nullptr) return false;
  } else {
    return false;
  }
  host = buf;
  return true;
}

// The TCP sockets of this process's network namespace.
std::vector<SocketEntry> tcpSockets() {
  std::vector<SocketEntry> out;
  for (const char* path : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, peer, state, queues, timer, retransmits, uid, timeout;
      SocketEntry e;
      if (!(fields >> slot >> local >> peer >> state >> queues >> timer >> retransmits >> uid >> timeout >> e.Inode)) {
        continue;
      }
      if (!parseProcAddress(local, e.LocalHost, e.LocalPort) || !parseProcAddress(peer, e.PeerHost, e.PeerPort)) {
        continue;
      }
      e.Listening = state == "0A";
      out.push_back(std::move(e));
    }
  }
  return out;
}

// Calls fn for each connected TCP socket of this process that fits `m`: the
// server gives handlers no socket, and this is how a handler finds its own
// connection. Stops when fn returns true. The sockets are told apart by the
// kernel's tables and the links in /proc/self/fd, never by calls on
// descriptors that other threads may be closing at that moment.
template <typename F>
void forEachConnection(const ConnectionMatch& m, F&& fn) {
  std::unordered_map<unsigned long, bool> wanted;
  for (const SocketEntry& e : tcpSockets()) {
    if (e.Listening || e.Inode == 0 || e.LocalPort != m.LocalPort) continue;
    if (m.PeerPort >= 0 && e.PeerPort != m.PeerPort) continue;
    if (!m.LocalHost.empty() && e.LocalHost != m.LocalHost) continue;
    if (!m.PeerHost.empty() && e.PeerHost != m.PeerHost) continue;
    wanted.emplace(e.Inode, true);
  }
  if (wanted.empty()) return;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  std::vector<int> fds;
  while (dirent* d = readdir(dir)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    char link[64];
    const std::string path = std::string("/proc/self/fd/") + d->d_name;
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(link, "socket:[%lu]", &inode) == 1 && wanted.count(inode) != 0) fds.push_back(std::atoi(d->d_name));
  }
  closedir(dir);
  for (int fd : fds) {
    if (fn(fd)) return;
  }
}

// Sends a TCP reset on the connection: connect() with AF_UNSPEC disconnects
// the socket abortively while the descriptor stays valid for the server to
// close as usual.
void resetConnection(const ConnectionMatch& m) {
  forEachConnection(m, [](int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    (void)connect(fd, &unspec, sizeof unspec);
    return true;
  });
}

// Closes connections in both directions (a FIN), without a reply. With a
// match for all of the server's connections it hangs up every one.
void hangUp(const ConnectionMatch& m, bool all = false) {
  forEachConnection(m, [all](int fd) {
    shutdown(fd, SHUT_RDWR);
    return !all;
  });
}

struct ScriptedReply {
  int Status;
  std::string Body;
  int Remaining;
};

}  // namespace

class Emulator::Impl {
 public:
  explicit Impl(EmulatorOptions options)
      : opts_(std::move(options)), store_(opts_.ReadyAfterPolls, opts_.ReadyAfterDelay, opts_.InstanceStates) {
    for (auto& c : DefaultCloudlets()) store_.AddCloudlet(std::move(c));
    if (opts_.Faults.empty()) {
      opts_.Faults = {FaultKind::Status503, FaultKind::Reset, FaultKind::Cutoff, FaultKind::Stall, FaultKind::Latency};
    }
    rng_.seed(opts_.Seed ? *opts_.Seed : std::random_device{}());
    manifestModified_ = NowRFC3339();
  }

  ~Impl() { Stop(); }

  Error Start();
  void Stop();

  std::string BaseURL() const { return baseURL_; }
  int Port() const { return port_; }

 private:
  friend class Emulator;  // the test hooks reach into the state below

  EmulatorOptions opts_;
  Store store_;

  // counters
  mutable std::mutex countMu_;
  std::map<std::string, int64_t> counts_;
  FaultStats faults_;

  // login tokens and their expiry
  std::mutex tokenMu_;
  std::unordered_map<std::string, SteadyClock::time_point> tokens_;

  // test hooks
  std::mutex hookMu_;
  std::optional<std::string> failNextCreate_;
  std::map<std::string, std::deque<ScriptedReply>> scripted_;

  void install();
  void dispatch(const httplib::Request& req, httplib::Response& res);
  void logRequest(const httplib::Request& req, const httplib::Response& res);

  bool authorized(const httplib::Request& req);
  std::optional<FaultKind> drawFault();
  // Applies a fault; true when the reply is settled (nothing else to do).
  bool applyFault(FaultKind kind, const httplib::Request& req, httplib::Response& res);
  static void cutOffBody(httplib::Response& res);
  // Waits for d or until Stop(); false when stopped.
  bool sleepFor(std::chrono::nanoseconds d);

  void sendJSON(httplib::Response& res, int status, const std::string& body);
  void sendError(httplib::Response& res, int status, std::string_view message);
  // A stream of JSON values, one per line and one write each.
  void sendLines(httplib::Response& res, std::vector<std::string> lines);
  // Show replies: the records as an array or an envelope stream.
  void sendRecords(httplib::Response& res, std::atomic<uint64_t>& turn, std::vector<std::string> records,
                   std::string_view what);

  void login(const httplib::Request& req, httplib::Response& res);
  void createApp(const httplib::Request& req, httplib::Response& res);
  void showApp(const httplib::Request& req, httplib::Response& res);
  void deleteApp(const httplib::Request& req, httplib::Response& res);
  void createAppInst(const httplib::Request& req, httplib::Response& res);
  void showAppInst(const httplib::Request& req, httplib::Response& res);
  void refreshAppInst(const httplib::Request& req, httplib::Response& res);
  void deleteAppInst(const httplib::Request& req, httplib::Response& res);
  void showCloudlet(const httplib::Request& req, httplib::Response& res);
  void getCloudletManifest(const httplib::Request& req, httplib::Response& res);
  void getCloudletResourceUsage(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  std::thread listenThread_;
  std::future<void> listenDone_;
  std::mutex lifecycleMu_;  // Start and Stop may come from different threads
  bool started_ = false;
  bool stopped_ = false;
  int port_ = 0;
  std::string localHost_;  // the listening address as getnameinfo writes it; empty for any
  std::string baseURL_;

  std::atomic<bool> stopping_{false};
  std::mutex sleepMu_;
  std::condition_variable sleepCv_;

  std::mutex rngMu_;
  std::mt19937_64 rng_;

  std::atomic<uint64_t> showAppTurn_{0};
  std::atomic<uint64_t> showInstTurn_{0};
  std::string manifestModified_;
};

namespace {

// Loads a PEM certificate and key from memory for the TLS server.
struct PemPair {
  X509* Cert = nullptr;
  EVP_PKEY* Key = nullptr;
  ~PemPair() {
    X509_free(Cert);
    EVP_PKEY_free(Key);
  }
};

bool loadPem(const std::string& certPem, const std::string& keyPem, PemPair& out) {
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  if (cb != nullptr) out.Cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  if (kb != nullptr) out.Key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO_free(kb);
  return out.Cert != nullptr && out.Key != nullptr;
}

std::string hostForURL(const std::string& listen) {
  // A wildcard address cannot be dialled everywhere; name the loopback.
  if (listen == "0.0.0.0" || listen.empty()) return "127.0.0.1";
  if (listen == "::") return "[::1]";
  if (listen.find(':') != std::string::npos) return "[" + listen + "]";
  return listen;
}

}  // namespace

Error Emulator::Impl::Start() {
  std::lock_guard lifecycle(lifecycleMu_);
  if (started_) return NewError("emulator already started");
  started_ = true;
  const auto& o = opts_;
  if (o.Port < 0 || o.Port > 65535) return Errorf("invalid port {}", o.Port);
  if (!(o.FaultRate >= 0 && o.FaultRate <= 1)) return Errorf("fault rate {} is not between 0 and 1", o.FaultRate);
  if (o.ReadyAfterPolls < 0) return NewError("ready-after polls must not be negative");
  if (o.ReadyAfterDelay.count() < 0 || o.LatencyDuration.count() < 0 || o.StallDuration.count() < 0 ||
      o.TokenTTL.count() < 0) {
    return NewError("durations must not be negative");
  }
  if (o.KeepAliveTimeout.count() <= 0) return NewError("the idle timeout must be above zero");
  for (const auto& state : o.InstanceStates) {
    if (state.empty()) return NewError("an instance state must not be empty");
  }
  if (o.Threads < 1) return NewError("at least one worker thread is needed");
  if (o.TLSCertFile.empty() != o.TLSKeyFile.empty()) return NewError("a TLS certificate needs its key and vice versa");
  if (o.TLSCertPEM.empty() != o.TLSKeyPEM.empty()) return NewError("a TLS certificate needs its key and vice versa");
  if (!o.TLSCertFile.empty() && !o.TLSCertPEM.empty())
    return NewError("give the TLS certificate as a file or as PEM text, not both");
  if (o.Username.empty() != o.Password.empty()) return NewError("a user name needs a password and vice versa");

  bool tls = false;
  if (!o.TLSCertFile.empty()) {
    auto s = std::make_unique<httplib::SSLServer>(o.TLSCertFile.c_str(), o.TLSKeyFile.c_str());
    if (!s->is_valid()) return NewError("cannot load the TLS certificate or key (or they do not match)");
    server_ = std::move(s);
    tls = true;
  } else if (!o.TLSCertPEM.empty()) {
    PemPair pem;
    if (!loadPem(o.TLSCertPEM, o.TLSKeyPEM, pem)) return NewError("cannot read the TLS certificate or key PEM");
    // The server's context takes its own references.
    auto s = std::make_unique<httplib::SSLServer>(pem.Cert, pem.Key);
    if (!s->is_valid()) return NewError("the TLS certificate and key do not match");
    server_ = std::move(s);
    tls = true;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }

  const int threads = o.Threads;
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  server_->set_keep_alive_max_count(1000);
  // The server counts the idle time in whole seconds.
  server_->set_keep_alive_timeout(std::chrono::ceil<std::chrono::seconds>(o.KeepAliveTimeout).count());
  server_->set_read_timeout(10, 0);
  server_->set_write_timeout(10, 0);
  server_->set_payload_max_length(o.MaxBodyBytes);
  server_->set_tcp_nodelay(true);
  // The library's default adds SO_REUSEPORT, which would let a second
  // emulator bind the same fixed port silently; address reuse is enough.
  server_->set_socket_options([](int fd) {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  install();

  errno = 0;
  if (o.Port == 0) {
    port_ = server_->bind_to_any_port(o.ListenAddress);
    if (port_ < 0) port_ = 0;
  } else {
    port_ = server_->bind_to_port(o.ListenAddress, o.Port) ? o.Port : 0;
  }
  if (port_ == 0) {
    const int e = errno;
    return Errorf("cannot listen on {} port {}{}{}", o.ListenAddress, o.Port, e ? ": " : "", e ? std::strerror(e) : "");
  }
  localHost_ = normalizedHost(o.ListenAddress);
  baseURL_ = fmt::format("{}://{}:{}", tls ? "https" : "http", hostForURL(o.ListenAddress), port_);

  std::promise<void> done;
  listenDone_ = done.get_future();
  listenThread_ = std::thread([this, done = std::move(done)]() mutable {
    server_->listen_after_bind();
    done.set_value();
  });
  // A stop() issued before the server runs would be lost, so wait for it.
  while (!server_->is_running()) {
    if (listenDone_.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
      listenThread_.join();
      stopped_ = true;
      return NewError("the server stopped at once");
    }
  }
  return {};
}

void Emulator::Impl::Stop() {
  std::lock_guard lifecycle(lifecycleMu_);
  if (!started_ || stopped_ || !listenThread_.joinable()) return;
  stopped_ = true;
  {
    std::lock_guard lock(sleepMu_);
    stopping_ = true;
  }
  sleepCv_.notify_all();
  server_->stop();
  // The server waits for idle keep-alive connections to time out before its
  // workers end; hang them up so that stopping takes milliseconds. Repeat
  // until the listener is done, as a worker may still be picking up a
  // connection accepted just before the stop.
  do {
    hangUp(ConnectionMatch{localHost_, port_, {}, -1}, true);
  } while (listenDone_.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready);
  listenThread_.join();
}

bool Emulator::Impl::sleepFor(std::chrono::nanoseconds d) {
  std::unique_lock lock(sleepMu_);
  return !sleepCv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void Emulator::Impl::install() {
  auto& s = *server_;
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    tlTrace = RequestTrace{SteadyClock::now(), std::nullopt, false};
    {
      std::lock_guard lock(countMu_);
      // Bounded, so that a stream of made-up paths cannot grow it without end.
      if (counts_.size() < 1000 || counts_.count(req.path) != 0) {
        ++counts_[req.path];
      } else {
        ++counts_["(other)"];
      }
    }
    // Without a length or chunked coding a request has no body, but the
    // server library would wait for one until its read timeout; say so at once.
    const bool wantsBody = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (wantsBody && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      res.set_header("Connection", "close");
      sendError(res, 411, "a request body needs Content-Length or chunked transfer coding");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); });
  auto wrongMethod = [this](const httplib::Request& req, httplib::Response& res) {
    if (endpoints().count(req.path) != 0) {
      res.set_header("Allow", "POST");
      sendError(res, 405, "method not allowed; use POST");
    } else {
      sendError(res, 404, "not found");
    }
  };
  s.Get(".*", wrongMethod);
  s.Put(".*", wrongMethod);
  s.Patch(".*", wrongMethod);
  s.Delete(".*", wrongMethod);
  s.Options(".*", wrongMethod);
  // Replies the server makes by itself (413 for a large body, 400 for a bad
  // request line) get the same JSON form as ours.
  s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty() || res.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
    const char* message = res.status == 413   ? "request body too large"
                          : res.status == 414 ? "request URI too long"
                          : res.status == 404 ? "not found"
                          : res.status < 500  ? "bad request"
                                              : "internal error";
    res.set_content(wire::MessageBody(message), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
    res.status = 500;
    res.set_content(wire::MessageBody("internal error"), "application/json");
  });
  s.set_logger([this](const httplib::Request& req, const httplib::Response& res) { logRequest(req, res); });
}

void Emulator::Impl::logRequest(const httplib::Request& req, const httplib::Response& res) {
  if (!opts_.RequestLog) return;
  const RequestTrace trace = tlTrace;
  tlTrace = RequestTrace{};
  const auto elapsed =
      trace.Start == SteadyClock::time_point{} ? std::chrono::nanoseconds(0) : SteadyClock::now() - trace.Start;
  std::string line =
      fmt::format("{} {} {} {}", printablePath(req.method), printablePath(req.path),
                  trace.NoReply ? std::string("-") : std::to_string(res.status), FormatDuration(elapsed));
  if (trace.Fault) line += fmt::format(" fault={}", FaultKindName(*trace.Fault));
  opts_.RequestLog(line);
}

void Emulator::Impl::sendJSON(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

void Emulator::Impl::sendError(httplib::Response& res, int status, std::string_view message) {
  sendJSON(res, status, wire::MessageBody(message));
}

void Emulator::Impl::sendLines(httplib::Response& res, std::vector<std::string> lines) {
  res.status = 200;
  for (auto& line : lines) line += '\n';
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(lines));
  res.set_chunked_content_provider("application/json", [this, shared](size_t, httplib::DataSink& sink) {
    for (const auto& line : *shared) {
      if (stopping_) return false;
      if (!sink.write(line.data(), line.size())) return false;
    }
    sink.done();
    return true;
  });
}

void Emulator::Impl::sendRecords(httplib::Response& res, std::atomic<uint64_t>& turn, std::vector<std::string> records,
                                 std::string_view what) {
  bool stream = opts_.Form == ReplyForm::Stream;
  if (opts_.Form == ReplyForm::Alternate) stream = (turn.fetch_add(1) % 2) == 1;
  if (records.empty()) {
    switch (opts_.NoMatch) {
      case NoMatchReply::EmptyArray:
        sendJSON(res, 200, "[]");
        return;
      case NoMatchReply::NotFoundStatus:
        sendError(res, 404, fmt::format("{} not found", what));
        return;
      case NoMatchReply::NotFoundEnvelope:
        if (!stream) {
          sendJSON(res, 200, "[]");
          return;
        }
        wire::JsonOut out;
        out.BeginObject().Key("result").BeginObject();
        out.Key("message").String(fmt::format("{} not found", what)).Key("code").Int(404);
        out.EndObject().EndObject();
        sendLines(res, {out.Take()});
        return;
    }
  }
  if (!stream) {
    std::string body = "[";
    for (size_t i = 0; i < records.size(); ++i) {
      if (i != 0) body += ',';
      body += records[i];
    }
    body += ']';
    sendJSON(res, 200, body);
    return;
  }
  for (auto& r : records) r.insert(0, "{\"data\":").push_back('}');
  sendLines(res, std::move(records));
}

bool Emulator::Impl::authorized(const httplib::Request& req) {
  if (opts_.AllowAnonymous) return true;
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "bearer ";
  if (header.size() <= kScheme.size() ||
      !equalsIgnoreCase(std::string_view(header).substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  const std::string_view token = trim(std::string_view(header).substr(kScheme.size()));
  if (token.empty()) return false;
  bool ok = false;
  for (const auto& t : opts_.Tokens) ok |= secretEquals(token, t);  // no early exit
  if (ok) return true;
  std::lock_guard lock(tokenMu_);
  auto it = tokens_.find(std::string(token));
  if (it == tokens_.end()) return false;
  if (SteadyClock::now() >= it->second) {
    tokens_.erase(it);
    return false;
  }
  return true;
}

std::optional<FaultKind> Emulator::Impl::drawFault() {
  if (opts_.FaultRate <= 0) return std::nullopt;
  std::lock_guard lock(rngMu_);
  const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
  if (u >= opts_.FaultRate) return std::nullopt;
  const auto index = std::uniform_int_distribution<size_t>(0, opts_.Faults.size() - 1)(rng_);
  return opts_.Faults[index];
}

bool Emulator::Impl::applyFault(FaultKind kind, const httplib::Request& req, httplib::Response& res) {
  tlTrace.Fault = kind;
  {
    std::lock_guard lock(countMu_);
    switch (kind) {
      case FaultKind::Status503:
        ++faults_.Status503;
        break;
      case FaultKind::Reset:
        ++faults_.Reset;
        break;
      case FaultKind::Cutoff:
        ++faults_.Cutoff;
        break;
      case FaultKind::Stall:
        ++faults_.Stall;
        break;
      case FaultKind::Latency:
        ++faults_.Latency;
        break;
    }
  }
  const ConnectionMatch self{localHost_, port_, req.remote_addr, req.remote_port};
  switch (kind) {
    case FaultKind::Status503:
      sendError(res, 503, "service unavailable (injected fault)");
      return true;
    case FaultKind::Latency:
      if (!sleepFor(opts_.LatencyDuration)) {
        sendError(res, 503, "shutting down");
        return true;
      }
      return false;  // now serve the request as usual
    case FaultKind::Stall:
      sleepFor(opts_.StallDuration);
      hangUp(self);
      tlTrace.NoReply = true;
      res.status = 503;  // never reaches the client
      return true;
    case FaultKind::Reset:
      // The request has been read and the client waits for the reply, as
      // when a server or a balancer in front of it drops the connection.
      resetConnection(self);
      tlTrace.NoReply = true;
      res.status = 503;  // never reaches the client
      return true;
    case FaultKind::Cutoff:
      // A reply lost on its way: the request is carried out as usual and
      // dispatch then cuts off its body.
      return false;
  }
  return false;
}

void Emulator::Impl::dispatch(const httplib::Request& req, httplib::Response& res) {
  auto it = endpoints().find(req.path);
  if (it == endpoints().end()) {
    sendError(res, 404, "not found");
    return;
  }
  const Endpoint ep = it->second;
  if (ep != Endpoint::Login && !authorized(req)) {
    res.set_header("WWW-Authenticate", "Bearer");
    sendError(res, 401, "missing, invalid or expired bearer token");
    return;
  }
  if (!isJSONContentType(req.get_header_value("Content-Type"))) {
    sendError(res, 415, "Content-Type must be application/json");
    return;
  }
  {
    std::lock_guard lock(hookMu_);
    if (auto s = scripted_.find(req.path); s != scripted_.end() && !s->second.empty()) {
      ScriptedReply& r = s->second.front();
      sendJSON(res, r.Status, r.Body);
      if (--r.Remaining <= 0) s->second.pop_front();
      return;
    }
  }
  if (ep != Endpoint::Login || opts_.FaultLogin) {
    if (auto fault = drawFault(); fault && applyFault(*fault, req, res)) return;
  }
  switch (ep) {
    case Endpoint::Login:
      login(req, res);
      break;
    case Endpoint::CreateApp:
      createApp(req, res);
      break;
    case Endpoint::ShowApp:
      showApp(req, res);
      break;
    case Endpoint::DeleteApp:
      deleteApp(req, res);
      break;
    case Endpoint::CreateAppInst:
      createAppInst(req, res);
      break;
    case Endpoint::ShowAppInst:
      showAppInst(req, res);
      break;
    case Endpoint::RefreshAppInst:
      refreshAppInst(req, res);
      break;
    case Endpoint::DeleteAppInst:
      deleteAppInst(req, res);
      break;
    case Endpoint::ShowCloudlet:
      showCloudlet(req, res);
      break;
    case Endpoint::GetCloudletManifest:
      getCloudletManifest(req, res);
      break;
    case Endpoint::GetCloudletResourceUsage:
      getCloudletResourceUsage(req, res);
      break;
  }
  if (tlTrace.Fault == FaultKind::Cutoff) cutOffBody(res);
}

void Emulator::Impl::cutOffBody(httplib::Response& res) {
  // Announce the whole body (one byte more when it is empty), send half of
  // it, then close the connection: the provider's second call returns false.
  auto body = std::make_shared<std::string>(std::move(res.body));
  if (body->empty()) body->push_back('\n');
  std::string type = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");
  res.body.clear();
  auto sent = std::make_shared<bool>(false);
  res.set_content_provider(body->size(), type.empty() ? "application/json" : type,
                           [body, sent](size_t, size_t, httplib::DataSink& sink) {
                             if (*sent) return false;
                             *sent = true;
                             if (body->size() >= 2) sink.write(body->data(), body->size() / 2);
                             return true;
                           });
}

void Emulator::Impl::login(const httplib::Request& req, httplib::Response& res) {
  wire::LoginRequest in;
  if (auto err = wire::ReadLogin(req.body, in); !err.empty()) {
    sendError(res, 400, err);
    return;
  }
  // Both comparisons always run, so the time taken does not tell which failed.
  const bool userOK = secretEquals(in.Username, opts_.Username);
  const bool passOK = secretEquals(in.Password, opts_.Password);
  if (opts_.Username.empty() || !userOK || !passOK) {
    sendError(res, 401, "invalid username or password");
    return;
  }
  const std::string token = randomToken();
  {
    std::lock_guard lock(tokenMu_);
    const auto now = SteadyClock::now();
    for (auto t = tokens_.begin(); t != tokens_.end();) {
      t = now >= t->second ? tokens_.erase(t) : std::next(t);
    }
    // Bound the table when tokens never expire: drop an arbitrary old one.
    if (tokens_.size() >= 100000) tokens_.erase(tokens_.begin());
    const auto expiry = opts_.TokenTTL.count() == 0
                            ? SteadyClock::time_point::max()
                            : now + std::chrono::duration_cast<SteadyClock::duration>(opts_.TokenTTL);
    tokens_[token] = expiry;
  }
  wire::JsonOut out;
  out.BeginObject().Key("token").String(token).EndObject();
  sendJSON(res, 200, out.Take());
}

void Emulator::Impl::createApp(const httplib::Request& req, httplib::Response& res) {
  wire::AppRequest in;
  if (auto err = wire::ReadAppRequest(req.body, in); !err.empty()) return sendError(res, 400, err);
  Outcome o = store_.CreateApp(in.Region, std::move(in.App));
  if (o.Status != 200) return sendError(res, o.Status, o.Message);
  sendJSON(res, 200, "{}");
}

void Emulator::Impl::showApp(const httplib::Request& req, httplib::Response& res) {
  wire::AppRequest in;
  if (auto err = wire::ReadAppRequest(req.body, in); !err.empty()) return sendError(res, 400, err);
  std::vector<std::string> records;
  for (const App& a : store_.ShowApp(in.Region, in.App)) {
    wire::JsonOut out;
    wire::WriteApp(out, a);
    records.push_back(out.Take());
  }
  sendRecords(res, showAppTurn_, std::move(records), "app");
}

void Emulator::Impl::deleteApp(const httplib::Request& req, httplib::Response& res) {
  wire::AppKeyRequest in;
  if (auto err = wire::ReadDeleteApp(req.body, in); !err.empty()) return sendError(res, 400, err);
  Outcome o = store_.DeleteApp(in.Region, in.Key);
  if (o.Status != 200) return sendError(res, o.Status, o.Message);
  sendJSON(res, 200, "{}");
}

namespace {

std::string messageEnvelope(std::string_view message) {
  wire::JsonOut out;
  out.BeginObject().Key("data").BeginObject().Key("message").String(message).EndObject().EndObject();
  return out.Take();
}

}  // namespace

void Emulator::Impl::createAppInst(const httplib::Request& req, httplib::Response& res) {
  wire::AppInstanceRequest in;
  if (auto err = wire::ReadAppInstanceRequest(req.body, in); !err.empty()) return sendError(res, 400, err);
  std::optional<std::string> failure;
  {
    std::lock_guard lock(hookMu_);
    failure.swap(failNextCreate_);
  }
  const auto& k = in.AppInst.Key;
  if (failure) {
    sendLines(res, {messageEnvelope("Creating"), messageEnvelope("CreateError: " + *failure)});
    return;
  }
  AppInstance created;
  Outcome o = store_.CreateAppInst(in.Region, in.AppInst, &created);
  if (o.Status != 200) return sendError(res, o.Status, o.Message);
  sendLines(res, {messageEnvelope("Creating"),
                  messageEnvelope(fmt::format("Deploying app instance {} on cloudlet {}/{}", k.Name,
                                              k.CloudletKey.Organization, k.CloudletKey.Name)),
                  messageEnvelope("Created app instance successfully")});
}

void Emulator::Impl::showAppInst(const httplib::Request& req, httplib::Response& res) {
  wire::AppInstanceRequest in;
  if (auto err = wire::ReadAppInstanceRequest(req.body, in); !err.empty()) return sendError(res, 400, err);
  std::vector<std::string> records;
  for (const AppInstance& i : store_.ShowAppInst(in.Region, in.AppInst)) {
    wire::JsonOut out;
    wire::WriteAppInstance(out, i);
    records.push_back(out.Take());
  }
  sendRecords(res, showInstTurn_, std::move(records), "app instance");
}

void Emulator::Impl::refreshAppInst(const httplib::Request& req, httplib::Response& res) {
  wire::AppInstanceRequest in;
  if (auto err = wire::ReadAppInstanceRequest(req.body, in); !err.empty()) return sendError(res, 400, err);
  std::vector<AppInstanceKey> refreshed;
  Outcome o = store_.RefreshAppInst(in.Region, in.AppInst, &refreshed);
  if (o.Status != 200) return sendError(res, o.Status, o.Message);
  std::vector<std::string> lines;
  lines.reserve(refreshed.size() + 1);
  for (const auto& k : refreshed) lines.push_back(messageEnvelope(fmt::format("Refreshing app instance {}", k.Name)));
  lines.push_back(messageEnvelope("Refreshed app instance successfully"));
  sendLines(res, std::move(lines));
}

void Emulator::Impl::deleteAppInst(const httplib::Request& req, httplib::Response& res) {
  wire::AppInstanceKeyRequest in;
  if (auto err = wire::ReadDeleteAppInstance(req.body, in); !err.empty()) return sendError(res, 400, err);
  Outcome o = store_.DeleteAppInst(in.Region, in.Key);
  if (o.Status != 200) return sendError(res, o.Status, o.Message);
  sendLines(res, {messageEnvelope("Deleting"), messageEnvelope("Deleted app instance successfully")});
}

void Emulator::Impl::showCloudlet(const httplib::Request& req, httplib::Response& res) {
  wire::CloudletRequest in;
  if (auto err = wire::ReadCloudletRequest(req.body, in); !err.empty()) return sendError(res, 400, err);
  std::vector<std::string> lines;
  for (const Cloudlet& c : store_.ShowCloudlet(in.Region, in.Cloudlet)) {
    wire::JsonOut out;
    out.BeginObject().Key("data");
    wire::WriteCloudlet(out, c);
    out.EndObject();
    lines.push_back(out.Take());
  }
  sendLines(res, std::move(lines));  // no match: an empty stream
}

void Emulator::Impl::getCloudletManifest(const httplib::Request& req, httplib::Response& res) {
  wire::CloudletRequest in;
  if (auto err = wire::ReadCloudletRequest(req.body, in); !err.empty()) return sendError(res, 400, err);
  auto c = store_.FindCloudlet(in.Region, in.Cloudlet.Key);
  if (!c) return sendError(res, 404, "cloudlet not found");
  wire::JsonOut out;
  out.BeginObject().Key("manifest").String(c->Manifest).Key("last_modified").String(manifestModified_).EndObject();
  sendJSON(res, 200, out.Take());
}

void Emulator::Impl::getCloudletResourceUsage(const httplib::Request& req, httplib::Response& res) {
  wire::CloudletRequest in;
  if (auto err = wire::ReadCloudletRequest(req.body, in); !err.empty()) return sendError(res, 400, err);
  auto c = store_.FindCloudlet(in.Region, in.Cloudlet.Key);
  if (!c) return sendError(res, 404, "cloudlet not found");
  wire::JsonOut out;
  out.BeginObject().Key("cloudlet_key");
  wire::WriteCloudletKey(out, c->Cloudlet.Key);
  out.Key("region").String(in.Region).Key("usage");
  wire::WriteUsage(out, c->Usage);
  out.EndObject();
  sendJSON(res, 200, out.Take());
}

// ------------------------------------------------------------------ Emulator

Emulator::Emulator(EmulatorOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Emulator::~Emulator() { Stop(); }

Error Emulator::Start() {
  try {
    return impl_->Start();
  } catch (const std::exception& e) {  // threads or memory could not be had
    return Errorf("cannot start the emulator: {}", e.what());
  }
}
void Emulator::Stop() { impl_->Stop(); }
std::string Emulator::BaseURL() const { return impl_->BaseURL(); }
int Emulator::Port() const { return impl_->Port(); }

bool Emulator::SetInstanceState(const std::string& region, const AppInstanceKey& key, const std::string& state) {
  return impl_->store_.SetInstanceState(region, key, state);
}

std::optional<std::string> Emulator::InstanceState(const std::string& region, const AppInstanceKey& key) const {
  return impl_->store_.InstanceState(region, key);
}

std::vector<AppKey> Emulator::AppKeys(const std::string& region) const { return impl_->store_.AppKeys(region); }

std::vector<AppInstanceKey> Emulator::InstanceKeys(const std::string& region) const {
  return impl_->store_.InstanceKeys(region);
}

void Emulator::AddCloudlet(CloudletSeed seed) { impl_->store_.AddCloudlet(std::move(seed)); }

void Emulator::FailNextCreateAppInst(std::string reason) {
  std::lock_guard lock(impl_->hookMu_);
  impl_->failNextCreate_ = std::move(reason);
}

void Emulator::InjectReply(const std::string& path, int status, std::string body, int times) {
  if (times <= 0) return;
  std::lock_guard lock(impl_->hookMu_);
  impl_->scripted_[path].push_back({status, std::move(body), times});
}

void Emulator::ExpireLoginTokens() {
  std::lock_guard lock(impl_->tokenMu_);
  impl_->tokens_.clear();
}

int64_t Emulator::RequestCount(std::string_view path) const {
  std::lock_guard lock(impl_->countMu_);
  auto it = impl_->counts_.find(std::string(path));
  return it == impl_->counts_.end() ? 0 : it->second;
}

std::map<std::string, int64_t> Emulator::RequestCounts() const {
  std::lock_guard lock(impl_->countMu_);
  return impl_->counts_;
}

FaultStats Emulator::Faults() const {
  std::lock_guard lock(impl_->countMu_);
  return impl_->faults_;
}

void Emulator::ResetCounters() {
  std::lock_guard lock(impl_->countMu_);
  impl_->counts_.clear();
  impl_->faults_ = {};
}

}  // namespace tolvane::emulator
