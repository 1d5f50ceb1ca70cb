#include "testing/scripted_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

// cpp-httplib comes as a shared library built without ThreadSanitizer, so the
// sanitizer sees its memcpy/memcmp calls but not all of its synchronisation,
// and reports races between its worker threads inside its own code. Only
// calls made from inside that library are exempt; our handlers, which it
// calls, stay checked.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }

namespace tolvane::testing {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "ScriptedServer: %s\n", what);
  std::abort();
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int localPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

int peerPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// Calls fn(fd) for every open socket of this process whose local port is
// `local` and that has a peer (accepted connections, not the listener).
template <typename Fn>
void forEachConnection(int local, Fn fn) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  std::vector<int> fds;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd != dirfd(dir)) fds.push_back(static_cast<int>(fd));
  }
  closedir(dir);
  for (int fd : fds) {
    if (localPort(fd) == local && peerPort(fd) >= 0) fn(fd);
  }
}

// cpp-httplib gives handlers no socket and always shuts a socket down before
// closing it, so a linger option alone yields a FIN. Instead the socket is
// closed under the server's feet with a zero linger time, which makes Linux
// send a RST: dup2 puts /dev/null in its place, so the fd stays valid, the
// server's next read sees the end at once, and it closes the fd as usual.
// With reset, the close sends RST instead of FIN; without, the plain close
// sends FIN (the request has been read, so nothing unread is left).
void dropConnection(int local, int peer, bool reset) {
  forEachConnection(local, [peer, reset](int fd) {
    if (peerPort(fd) != peer) return;
    if (reset) {
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) die("open(/dev/null) failed");
    dup2(null, fd);
    close(null);
  });
}

int loopbackSocket(bool listening, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind() failed");
  if (listening && listen(fd, 64) != 0) die("listen() failed");
  *port = localPort(fd);
  return fd;
}

}  // namespace

Answer Reply(int status, std::string body) {
  Answer a;
  a.Status = status;
  a.Body = std::move(body);
  return a;
}

Answer CutOffReply(int status, std::string sent, std::size_t announcedLength) {
  Answer a = Reply(status, std::move(sent));
  a.Fault = Answer::Kind::CutOff;
  a.AnnouncedLength = announcedLength;
  return a;
}

Answer EndlessReply(int status, std::string chunk, std::chrono::milliseconds every) {
  Answer a = Reply(status, std::move(chunk));
  a.Fault = Answer::Kind::Endless;
  a.Delay = every;
  return a;
}

Answer CloseConnection() {
  Answer a;
  a.Fault = Answer::Kind::Close;
  return a;
}

Answer ResetConnection() {
  Answer a;
  a.Fault = Answer::Kind::Reset;
  return a;
}

Answer Stall() {
  Answer a;
  a.Fault = Answer::Kind::Stall;
  return a;
}

std::optional<std::string> RecordedRequest::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (sameName(k, name)) return v;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::HeaderCount(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : Header) n += sameName(h.first, name) ? 1 : 0;
  return n;
}

ScriptedServer::ScriptedServer() : ScriptedServer(Options{}) {}

ScriptedServer::ScriptedServer(Options options) : options_(options) {
  // A reset or a client that went away makes the server write to a dead
  // socket; in a test process that must not be fatal.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  if (options_.TLS) {
    cert_ = std::make_unique<TestCertificate>();
    server_ = std::make_unique<httplib::SSLServer>(cert_->Certificate(), cert_->Key());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) die("server set-up failed");

  // Each keep-alive connection holds a worker until it closes, so the pool is large.
  const std::size_t workers = options_.Workers;
  server_->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  server_->set_keep_alive_max_count(1000);
  server_->set_keep_alive_timeout(options_.KeepAliveTimeout.count());
  // Headers and body go out in separate writes; without this, Nagle's
  // algorithm and the client's delayed ACK add 40 ms to many answers.
  server_->set_tcp_nodelay(true);

  default_ = [](const RecordedRequest& r) {
    return Reply(404, "{\"message\":\"nothing scripted for " + r.Method + " " + r.Path + "\"}");
  };
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) die("bind_to_any_port failed");
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    std::lock_guard lock(mu_);
    listenEnded_ = true;
    cv_.notify_all();
  });
  // A stop() before the listen loop runs would be lost, so wait for it here.
  while (!server_->is_running()) {
    {
      std::lock_guard lock(mu_);
      if (listenEnded_) die("listen_after_bind failed");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ScriptedServer::~ScriptedServer() { Stop(); }

void ScriptedServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
  }
  cv_.notify_all();  // ends delays and stalls
  server_->stop();
  // Workers wait on idle keep-alive connections for their whole timeout;
  // shutting those sockets down wakes them now.
  closeConnections();
  thread_.join();
}

void ScriptedServer::closeConnections() const {
  forEachConnection(port_, [](int fd) { ::shutdown(fd, SHUT_RDWR); });
}

std::string ScriptedServer::BaseURL() const {
  return std::string(options_.TLS ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string ScriptedServer::URL(std::string_view path) const { return BaseURL() + std::string(path); }

std::string ScriptedServer::CertificatePEM() const { return cert_ ? cert_->PEM() : std::string(); }

void ScriptedServer::Script(std::string method, std::string path, std::vector<Answer> answers) {
  if (answers.empty()) die("Script needs at least one answer");
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(path)}] = Route{std::move(answers), 0, nullptr};
}

void ScriptedServer::Handle(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(path)}] = Route{{}, 0, std::move(handler)};
}

void ScriptedServer::SetDefault(Handler handler) {
  std::lock_guard lock(mu_);
  default_ = std::move(handler);
}

std::vector<RecordedRequest> ScriptedServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> ScriptedServer::Requests(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.Path == path) out.push_back(r);
  }
  return out;
}

std::size_t ScriptedServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool ScriptedServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void ScriptedServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void ScriptedServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec;
  rec.Method = req.method;
  rec.Path = req.path;
  rec.Target = req.target;
  rec.Body = req.body;
  rec.RemotePort = req.remote_port;
  for (const auto& [k, v] : req.headers) {
    // cpp-httplib files the peer's and its own address among the headers.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    rec.Header.emplace_back(k, v);
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(rec);
  }
  cv_.notify_all();
  apply(pick(rec), req, res);
}

Answer ScriptedServer::pick(const RecordedRequest& rec) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    auto it = routes_.find({rec.Method, rec.Path});
    if (it == routes_.end()) {
      handler = default_;
    } else if (it->second.Handle) {
      handler = it->second.Handle;
    } else {
      Route& route = it->second;
      Answer a = route.Answers[route.Next];
      if (route.Next + 1 < route.Answers.size()) ++route.Next;
      return a;
    }
  }
  return handler(rec);
}

bool ScriptedServer::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

bool ScriptedServer::waitFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

void ScriptedServer::apply(const Answer& answer, const httplib::Request& req, httplib::Response& res) {
  if (answer.Delay.count() > 0 && answer.Fault != Answer::Kind::Endless) (void)waitFor(answer.Delay);
  switch (answer.Fault) {
    case Answer::Kind::Endless: {
      res.status = answer.Status;
      for (const auto& [k, v] : answer.Header) res.set_header(k, v);
      res.set_chunked_content_provider(answer.ContentType, [this, answer](std::size_t, httplib::DataSink& sink) {
        // The provider is called again and again while the client reads; false ends the connection.
        if (answer.Delay.count() > 0 && !waitFor(answer.Delay)) return false;
        return !stopping() && sink.write(answer.Body.data(), answer.Body.size());
      });
      return;
    }
    case Answer::Kind::Stall: {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_; });
      res.status = 503;
      return;
    }
    case Answer::Kind::Reset:
    case Answer::Kind::Close:
      dropConnection(req.local_port > 0 ? req.local_port : port_, req.remote_port,
                     answer.Fault == Answer::Kind::Reset);
      res.status = 500;  // never reaches the client
      return;
    case Answer::Kind::CutOff: {
      res.status = answer.Status;
      for (const auto& [k, v] : answer.Header) res.set_header(k, v);
      std::string sent = answer.Body;
      res.set_content_provider(answer.AnnouncedLength, answer.ContentType,
                               [sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0 && !sent.empty()) {
                                   sink.write(sent.data(), sent.size());
                                   return true;
                                 }
                                 return false;  // the server closes the connection
                               });
      return;
    }
    case Answer::Kind::Normal:
      res.status = answer.Status;
      for (const auto& [k, v] : answer.Header) res.set_header(k, v);
      res.set_content(answer.Body, answer.ContentType);
      return;
  }
}

RefusedPort::RefusedPort() { fd_ = loopbackSocket(false, &port_); }

RefusedPort::~RefusedPort() { ::close(fd_); }

std::string RefusedPort::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

SilentListener::SilentListener() { fd_ = loopbackSocket(true, &port_); }

SilentListener::~SilentListener() { ::close(fd_); }

std::string SilentListener::URL(std::string_view scheme, std::string_view path) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace tolvane::testing
