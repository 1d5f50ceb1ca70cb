#pragma once
// One connection of the HTTP server, its session: the server accepts a
// connection and starts its session, which reads each request's head and
// body within their bounds and carries out its owner's reply, and ends the
// sessions still open when it stops.

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "emulator/http_exchange.hpp"

namespace tolvane::emulator::http {

// What the server needs of a session to stop it.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection, which ends every operation pending on it.
  virtual void Shutdown() = 0;
  [[nodiscard]] virtual boost::asio::any_io_executor Executor() = 0;
};

// The sessions that run, so that the server can end them when it stops.
class Sessions {
 public:
  void Track(const std::shared_ptr<SessionBase>& s);
  void Untrack(SessionBase* s);
  // Those still open.
  [[nodiscard]] std::vector<std::shared_ptr<SessionBase>> Open();

 private:
  std::mutex mu_;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> all_;
};

// Serves an accepted connection, over TLS when tls is set, until it ends;
// its session is in sessions meanwhile. opts and sessions outlive it.
void StartSession(Sessions& sessions, const ServerOptions& opts, boost::asio::ip::tcp::socket socket,
                  boost::asio::ssl::context* tls);

}  // namespace tolvane::emulator::http
