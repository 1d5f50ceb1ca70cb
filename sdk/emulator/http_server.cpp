// The event-driven HTTP/1.1 server: the listener, the threads that serve
// the connections' sessions (http_session.cpp), and stopping them all.

#include "emulator/http_server.hpp"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "emulator/http_session.hpp"

namespace tolvane::emulator::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

class Server::Impl {
 public:
  explicit Impl(ServerOptions options) : opts(std::move(options)) {}

  Error Start();
  void Stop();
  void accept();

  ServerOptions opts;
  std::optional<asio::io_context> ioc;
  std::optional<asio::ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::strand<asio::io_context::executor_type>> acceptStrand;
  std::optional<asio::steady_timer> acceptRetry;
  std::vector<std::thread> threads;
  std::mutex lifecycle;
  bool started = false;
  bool stopped = false;
  std::atomic<int> port{0};

  Sessions sessions;
  std::mutex runningMu;
  std::condition_variable runningCv;
  int running = 0;  // threads still in the context's run()
};

Error Server::Impl::Start() {
  std::lock_guard lock(lifecycle);
  if (started) return NewError("server already started");
  // Set before anything can fail: after a failed Start another one is refused, and Stop clears
  // away what had been built.
  started = true;
  try {
    ioc.emplace(opts.Threads);
    if (!opts.CertPEM.empty() || !opts.KeyPEM.empty()) {
      tls.emplace(asio::ssl::context::tls_server);
      tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      error_code ec;
      tls->use_certificate_chain(asio::buffer(opts.CertPEM), ec);
      if (!ec) tls->use_private_key(asio::buffer(opts.KeyPEM), asio::ssl::context::pem, ec);
      if (ec) return Errorf("cannot use the TLS certificate and key: {}", ec.message());
      if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
        return NewError("cannot use the TLS certificate and key: they do not match");
      }
    }
    error_code ec;
    tcp::resolver resolver(*ioc);
    const auto found = resolver.resolve(opts.Address, std::to_string(opts.Port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) return Errorf("cannot listen on {} port {}: {}", opts.Address, opts.Port, ec.message());
    // Only the first address found is bound, so a name with several addresses listens on just one.
    const tcp::endpoint endpoint = *found.begin();
    acceptor.emplace(*ioc);
    acceptStrand.emplace(asio::make_strand(*ioc));
    acceptRetry.emplace(*acceptStrand);
    // Address reuse lets a restarted server bind at once; no port sharing.
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return Errorf("cannot listen on {} port {}: {}", opts.Address, opts.Port, ec.message());
    }
    port = acceptor->local_endpoint().port();
    // Queued before the threads start, since run() returns at once when the context has no work.
    accept();
    running = std::max(1, opts.Threads);
    for (int i = 0; i < running; ++i) {
      threads.emplace_back([this] {
        for (;;) {
          try {
            // After an exception run() may be entered again without a restart; it returns normally
            // once the work is gone or the context is stopped.
            ioc->run();
            break;
          } catch (...) {  // a handler's failure ends its connection, not the server
          }
        }
        std::lock_guard done(runningMu);
        --running;
        runningCv.notify_all();
      });
    }
  } catch (const std::exception& e) {
    return Errorf("cannot start the server: {}", e.what());
  }
  return {};
}

void Server::Impl::accept() {
  acceptor->async_accept(asio::make_strand(*ioc), asio::bind_executor(*acceptStrand, [this](error_code ec,
                                                                                            tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory: try again shortly instead of spinning.
      acceptRetry->expires_after(std::chrono::milliseconds(50));
      acceptRetry->async_wait([this](error_code e) {
        if (!e) accept();
      });
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    StartSession(sessions, opts, std::move(socket), tls ? &*tls : nullptr);
    accept();
  }));
}

void Server::Impl::Stop() {
  std::lock_guard lock(lifecycle);
  if (!started || stopped) return;
  stopped = true;
  if (!threads.empty()) {
    // Close the listener, then every connection on its own strand: what is
    // pending on them ends, replies already written are reported as sent,
    // and the threads run out of work. A connection that would not end is
    // cut off by stopping the context after a while.
    asio::post(*acceptStrand, [this] {
      error_code ignored;
      acceptor->close(ignored);
      acceptRetry->cancel();
      for (auto& s : sessions.Open()) asio::post(s->Executor(), [s] { s->Shutdown(); });
    });
    std::unique_lock wait(runningMu);
    if (!runningCv.wait_for(wait, std::chrono::seconds(2), [this] { return running == 0; })) ioc->stop();
  }
  if (ioc) ioc->stop();
  for (auto& t : threads) t.join();
  threads.clear();
  acceptRetry.reset();
  acceptor.reset();
  acceptStrand.reset();
  // Destroying the context destroys the sessions its pending work holds,
  // which closes their connections.
  ioc.reset();
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Server::~Server() { Stop(); }
Error Server::Start() { return impl_->Start(); }
void Server::Stop() { impl_->Stop(); }
// Reads an atomic without taking lifecycle, so it does not wait for a Stop in progress. The value
// is 0 until the listener is bound and stays after Stop.
int Server::Port() const { return impl_->port.load(); }

}  // namespace tolvane::emulator::http
