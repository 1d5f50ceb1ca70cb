#pragma once
// A real HTTP(S) server on 127.0.0.1 whose answers a test scripts per path:
// statuses, bodies, headers, delays, cut-off bodies, connection resets and
// stalls. It records every request it receives.

#include "testing/test_certificate.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tolvane::emulator::http {
class Server;
struct Request;
struct Reply;
}  // namespace tolvane::emulator::http

namespace tolvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One scripted answer.
struct Answer {
  enum class Kind {
    Normal,  // status, headers and body
    CutOff,  // status and headers announcing AnnouncedLength bytes, then Body only, then the connection closes
    Reset,   // no answer: the connection is reset (TCP RST) once the request has been read
    Close,   // no answer: the connection is closed (FIN) once the request has been read
    Stall,   // no answer until the server stops
    Endless, // status and headers, then Body again and again (chunked), Delay apart, until the client goes
  };

  int Status = 200;
  std::string Body;
  std::string ContentType = "application/json";
  HeaderList Header;
  std::chrono::milliseconds Delay{0};  // waited before answering (cut short when the server stops); Endless: between chunks
  Kind Fault = Kind::Normal;
  std::size_t AnnouncedLength = 0;  // CutOff only

  Answer& WithHeader(std::string name, std::string value) {
    Header.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Answer& WithDelay(std::chrono::milliseconds delay) {
    Delay = delay;
    return *this;
  }
};

// A normal answer.
[[nodiscard]] Answer Reply(int status, std::string body = "");
// Status and headers announcing announcedLength body bytes, then only `sent`.
[[nodiscard]] Answer CutOffReply(int status, std::string sent, std::size_t announcedLength);
// A body that never ends: chunk after chunk, `every` apart.
[[nodiscard]] Answer EndlessReply(int status, std::string chunk, std::chrono::milliseconds every = {});
// A connection reset instead of an answer.
[[nodiscard]] Answer ResetConnection();
// The connection closed instead of an answer.
[[nodiscard]] Answer CloseConnection();
// No answer before the server stops.
[[nodiscard]] Answer Stall();

// A request as the server saw it.
struct RecordedRequest {
  std::string Method;
  std::string Path;    // without the query
  std::string Target;  // as on the request line, query included
  HeaderList Header;   // in the order received
  std::string Body;
  int RemotePort = 0;  // the client's port: equal ports mean a reused connection

  // The first value of a header (ASCII case-insensitive), or nullopt.
  [[nodiscard]] std::optional<std::string> GetHeader(std::string_view name) const;
  [[nodiscard]] std::size_t HeaderCount(std::string_view name) const;
};

class ScriptedServer {
 public:
  struct Options {
    bool TLS = false;  // HTTPS with a TestCertificate made for this server
    int Threads = 4;   // serving the connections; a waiting connection holds none
    std::chrono::seconds KeepAliveTimeout{120};
  };
  using Handler = std::function<Answer(const RecordedRequest&)>;

  // Listens on 127.0.0.1 at a port the system picks; ready when constructed.
  ScriptedServer();
  explicit ScriptedServer(Options options);
  ~ScriptedServer();  // Stop()
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Ends stalls and delays, closes every connection and joins the server's
  // threads. Quick even with clients still connected. Idempotent.
  void Stop();

  [[nodiscard]] int Port() const { return port_; }
  // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}", without a trailing "/".
  [[nodiscard]] std::string BaseURL() const;
  // BaseURL() + path.
  [[nodiscard]] std::string URL(std::string_view path) const;
  // The PEM of the server's certificate (TLS only; empty otherwise).
  [[nodiscard]] std::string CertificatePEM() const;

  // The answers to method + path, given in order; the last one repeats once the
  // others are used up. Replaces an earlier script or handler for that pair.
  void Script(std::string method, std::string path, std::vector<Answer> answers);
  // The same for POST, the method of every controller call.
  void Script(std::string path, std::vector<Answer> answers) { Script("POST", std::move(path), std::move(answers)); }
  // Answers method + path by calling handler (on a server thread).
  void Handle(std::string method, std::string path, Handler handler);
  // The answer for requests nothing is scripted for; 404 with a JSON message by default.
  void SetDefault(Handler handler);

  // Every request received so far, in arrival order (thread-safe).
  [[nodiscard]] std::vector<RecordedRequest> Requests() const;
  // Those for one path.
  [[nodiscard]] std::vector<RecordedRequest> Requests(std::string_view path) const;
  [[nodiscard]] std::size_t RequestCount() const;
  // Waits until at least n requests have arrived; false on timeout.
  [[nodiscard]] bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  void ClearRequests();

 private:
  struct Route {
    std::vector<Answer> Answers;
    std::size_t Next = 0;
    Handler Handle;
  };
  emulator::http::Reply dispatch(const emulator::http::Request& req);
  Answer pick(const RecordedRequest& rec);

  Options options_;
  std::unique_ptr<TestCertificate> cert_;
  std::unique_ptr<emulator::http::Server> server_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // new requests
  std::map<std::pair<std::string, std::string>, Route> routes_;
  Handler default_;
  std::vector<RecordedRequest> requests_;
};

// A port on 127.0.0.1 where connections are refused: bound, never listening,
// so no one else can take it while this object lives.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  [[nodiscard]] int Port() const { return port_; }
  // "http://127.0.0.1:{port}" + path.
  [[nodiscard]] std::string URL(std::string_view path = "/") const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A listener on 127.0.0.1 whose connections complete the TCP handshake and
// then hear nothing, ever: a TLS handshake or a request to it stalls.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  [[nodiscard]] int Port() const { return port_; }
  // scheme + "://127.0.0.1:{port}" + path.
  [[nodiscard]] std::string URL(std::string_view scheme, std::string_view path = "/") const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tolvane::testing
