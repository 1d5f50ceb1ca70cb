// The scripted loopback server on the emulator's event-driven HTTP server,
// and the two listeners that never answer.

#include "testing/scripted_server.hpp"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "emulator/http_server.hpp"
#include "internal/ascii.hpp"

namespace tolvane::testing {

namespace {

namespace http = tolvane::emulator::http;

// Ends the whole test process instead of returning an error, so the helpers and constructors that
// call it carry on only with a working socket or server.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "ScriptedServer: %s\n", what);
  std::abort();
}

// Asks the kernel which port the socket was given, as the caller binds without naming one. The
// port comes back in network byte order, hence ntohs; a failed lookup or a non-IPv4 address gives
// -1.
int localPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// Returns a descriptor that the caller owns and must close. sin_port stays 0, which makes bind
// pick a free port, so *port can be read only after bind has succeeded.
int loopbackSocket(bool listening, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind() failed");
  // Once listen has run, the kernel completes handshakes by itself, up to the backlog, so
  // SilentListener never needs accept. Without listen the bound port refuses connections, which is
  // what RefusedPort relies on.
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

// The client sees a short body only if announcedLength is larger than sent: "abc" announced as 10
// leaves it waiting for 7 more bytes.
Answer CutOffReply(int status, std::string sent, std::size_t announcedLength) {
  Answer a = Reply(status, std::move(sent));
  a.Fault = Answer::Kind::CutOff;
  a.AnnouncedLength = announcedLength;
  return a;
}

// The pause travels in Delay, and dispatch later moves it to the reply's Every. Calling WithDelay
// on this answer therefore changes the gap between chunks, not the wait before the first one.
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

// Returns a copy, so the value outlives the request. A header sent with an empty value gives "",
// not nullopt.
std::optional<std::string> RecordedRequest::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (internal::equalFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

// Shows repeated headers, which GetHeader hides by stopping at the first match.
std::size_t RecordedRequest::HeaderCount(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : Header) n += internal::equalFoldASCII(h.first, name) ? 1 : 0;
  return n;
}

ScriptedServer::ScriptedServer() : ScriptedServer(Options{}) {}

ScriptedServer::ScriptedServer(Options options) : options_(options) {
  // A reset or a client that went away makes the server write to a dead
  // socket; in a test process that must not be fatal.
  static std::once_flag ignorePipe;
  // The signal setting belongs to the whole process and stays in force after this server is
  // destroyed.
  std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  // Set before Start, because a request may reach dispatch on a server thread as soon as the
  // server runs.
  default_ = [](const RecordedRequest& r) {
    return Reply(404, "{\"message\":\"nothing scripted for " + r.Method + " " + r.Path + "\"}");
  };
  http::ServerOptions so;
  if (options_.TLS) {
    cert_ = std::make_unique<TestCertificate>();
    so.CertPEM = cert_->PEM();
    so.KeyPEM = cert_->KeyPEM();
  }
  so.Threads = options_.Threads;
  so.IdleTimeout = options_.KeepAliveTimeout;
  // Tests send what they like; the limits only keep a runaway test bounded.
  so.MaxHeaderBytes = 1 << 20;
  // 256 << 20 is 268,435,456 bytes (256 MiB), which still fits an int; the header limit above is 1
  // MiB.
  so.MaxBodyBytes = 256 << 20;
  so.OnRequest = [this](const http::Request& req) { return dispatch(req); };
  // Answers given here bypass dispatch, so this callback adds nothing to Requests() and wakes no
  // WaitForRequests.
  so.OnRefused = [](int status, std::string_view message, const http::RequestHead*) {
    http::Reply r;
    r.Status = status;
    r.Header = {{"Content-Type", "application/json"}};
    r.Body = "{\"message\":\"" + std::string(message) + "\"}";
    return r;
  };
  server_ = std::make_unique<http::Server>(std::move(so));
  if (auto err = server_->Start()) die(err.Message().c_str());
  port_ = server_->Port();
}

// Stop must run before the members go. They are destroyed in reverse order, so mu_, cv_, routes_
// and requests_ would vanish before server_, while its threads could still be inside dispatch.
ScriptedServer::~ScriptedServer() { Stop(); }

// The server ends delays and stalls and closes every connection itself.
void ScriptedServer::Stop() { server_->Stop(); }

std::string ScriptedServer::BaseURL() const {
  return std::string(options_.TLS ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// The path is appended unchanged, so it has to begin with "/".
std::string ScriptedServer::URL(std::string_view path) const { return BaseURL() + std::string(path); }

std::string ScriptedServer::CertificatePEM() const { return cert_ ? cert_->PEM() : std::string(); }

// pick indexes Answers without a check, so an empty list is rejected here. Scripting a pair again
// puts a new Route in place, which starts from its first answer.
void ScriptedServer::Script(std::string method, std::string path, std::vector<Answer> answers) {
  if (answers.empty()) die("Script needs at least one answer");
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(path)}] = Route{std::move(answers), 0, nullptr};
}

// Answers stays empty for such a route; pick looks at Handle first, so the handler must be
// callable.
void ScriptedServer::Handle(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(path)}] = Route{{}, 0, std::move(handler)};
}

void ScriptedServer::SetDefault(Handler handler) {
  std::lock_guard lock(mu_);
  default_ = std::move(handler);
}

// Hands out a copy made under the lock, as server threads may append while the test reads.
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

// Counts all the requests held since the last ClearRequests, not just new ones: after two have
// arrived, waiting for one more takes n = 3. If enough are there already, it returns true at once.
bool ScriptedServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// Forgets the requests only; a script that is part-way through its answers stays where it is.
void ScriptedServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

http::Reply ScriptedServer::dispatch(const http::Request& req) {
  RecordedRequest rec;
  rec.Method = req.Head.Method;
  rec.Path = req.Head.Path;
  rec.Target = req.Head.Target;
  rec.Header = req.Head.Header;
  rec.Body = req.Body;
  rec.RemotePort = req.Head.RemotePort;
  {
    // Recorded before an answer is chosen, so a client that has its reply can count on the request
    // being listed, and stalled or reset requests are listed too.
    std::lock_guard lock(mu_);
    requests_.push_back(rec);
  }
  cv_.notify_all();
  // Called with mu_ released, because pick locks the same non-recursive mutex.
  const Answer answer = pick(rec);
  http::Reply r;
  // Set ahead of the switch so that Reset and Close also wait first; Stall and Endless overwrite
  // it.
  r.Delay = answer.Delay;
  switch (answer.Fault) {
    case Answer::Kind::Stall:
      r.Action = http::Reply::Kind::HangUp;
      r.Delay = std::chrono::hours(24);  // until the server stops
      return r;
    case Answer::Kind::Reset:
      r.Action = http::Reply::Kind::Reset;
      return r;
    case Answer::Kind::Close:
      r.Action = http::Reply::Kind::HangUp;
      return r;
    case Answer::Kind::Endless:
      r.Action = http::Reply::Kind::Endless;
      r.Delay = {};
      r.Every = answer.Delay;
      break;
    case Answer::Kind::CutOff:
      r.Action = http::Reply::Kind::CutOff;
      r.AnnouncedLength = answer.AnnouncedLength;
      break;
    case Answer::Kind::Normal:
      break;
  }
  r.Status = answer.Status;
  // An empty ContentType adds no header here, which lets a test leave it out or supply its own
  // through Header.
  if (!answer.ContentType.empty()) r.Header.emplace_back("Content-Type", answer.ContentType);
  for (const auto& h : answer.Header) r.Header.push_back(h);
  r.Body = answer.Body;
  return r;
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
      // Copied while locked, since another thread may replace the route afterwards. Next stops at
      // the last index: with answers A and B, four requests get A, B, B, B.
      Answer a = route.Answers[route.Next];
      if (route.Next + 1 < route.Answers.size()) ++route.Next;
      return a;
    }
  }
  // Runs on a copy and outside the lock, so a handler may call Requests or Script without
  // deadlock, and a slow one does not block other requests. Several server threads may be in the
  // same handler at once.
  return handler(rec);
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
