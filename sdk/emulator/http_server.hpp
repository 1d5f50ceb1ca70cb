#pragma once
// An event-driven HTTP/1.1 server on a few threads, for the emulator and the
// scripted test server: an idle, slow or hostile connection costs a little
// memory and no thread. It reads a request's head first, so that its owner
// can refuse it before any body is read, bounds the head, the body and the
// time each takes, answers pipelined requests in order, and carries out the
// faults its owner asks for on the connection it owns.

#include <memory>

#include "emulator/http_exchange.hpp"
#include "tolvane/v2/error.hpp"

namespace tolvane::emulator::http {

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens with the system's largest backlog and starts the threads.
  [[nodiscard]] Error Start();
  // Closes the listener and every connection (ending delays and stalls) and
  // joins the threads. Idempotent.
  void Stop();
  [[nodiscard]] int Port() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::emulator::http
