#pragma once
// A small HTTP CONNECT proxy on 127.0.0.1 for tests: it tunnels every CONNECT
// to the same port on 127.0.0.1 (whatever host the client names, so a test
// can use a name that is never resolved locally), or refuses it.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::testing {

class ConnectProxy {
 public:
  enum class Mode {
    Tunnel,  // "200 Connection established", then bytes both ways
    Refuse,  // "403 Forbidden" and the connection closed
  };

  explicit ConnectProxy(Mode mode = Mode::Tunnel);
  ~ConnectProxy();  // Stop()
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // Closes the listener and every tunnel and joins the threads. Idempotent.
  void Stop();

  [[nodiscard]] int Port() const { return port_; }
  // "http://127.0.0.1:{port}", the form a proxy variable takes.
  [[nodiscard]] std::string URL() const;
  // The request line of every request received, in arrival order
  // ("CONNECT controller.test:443 HTTP/1.1").
  [[nodiscard]] std::vector<std::string> RequestLines() const;

 private:
  void acceptLoop();
  void serve(int client);

  Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> tunnels_;
  std::vector<std::string> lines_;
};

}  // namespace tolvane::testing
