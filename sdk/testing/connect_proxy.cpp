// The CONNECT proxy of the tests: a listener, one thread per client connection,
// and a poll loop that copies bytes both ways through each tunnel.

#include "testing/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>

namespace tolvane::testing {

namespace {

constexpr int kPollMs = 20;  // how soon a loop notices Stop()

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "ConnectProxy: %s\n", what);
  std::abort();
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a write to a closed peer into a false return instead of a SIGPIPE that would end the test
// program.
bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// Copies bytes between a and b until either side closes or stop is set.
void pump(int a, int b, const std::atomic<bool>& stop) {
  char buf[16384];
  while (!stop) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    int ready = ::poll(fds, 2, kPollMs);
    if (ready < 0) return;
    for (int i = 0; i < 2; ++i) {
      // poll reports POLLHUP and POLLERR without being asked; recv then yields the remaining
      // bytes, or 0 or -1, which ends the tunnel in both directions.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !writeAll(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) return;
    }
  }
}

}  // namespace

ConnectProxy::ConnectProxy(Mode mode) : mode_(mode) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) die("socket failed");
  // Port 0 lets the kernel pick a free port; getsockname then writes the chosen one back into
  // addr.
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("bind/listen failed");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() { Stop(); }

void ConnectProxy::Stop() {
  // Only the first call gets past the exchange; a second join of acceptor_ would throw, and the
  // destructor calls Stop() again after an explicit one.
  if (stopping_.exchange(true)) return;
  // Joined first, so that no tunnel can be added once tunnels_ is emptied below.
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> tunnels;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined outside it: a serve thread may still need mu_ to record
    // its request line, and would deadlock with a join that held it.
    tunnels.swap(tunnels_);
  }
  for (auto& t : tunnels) t.join();
}

std::string ConnectProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::RequestLines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void ConnectProxy::acceptLoop() {
  while (!stopping_) {
    pollfd pfd{listener_, POLLIN, 0};
    if (::poll(&pfd, 1, kPollMs) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    tunnels_.emplace_back([this, client] {
      serve(client);
      ::close(client);
    });
  }
}

void ConnectProxy::serve(int client) {
  // The request head, byte by byte so that nothing of the tunnel is read with it.
  std::string head;
  while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
    pollfd pfd{client, POLLIN, 0};
    if (stopping_) return;
    if (::poll(&pfd, 1, kPollMs) <= 0) continue;
    char c = 0;
    if (::recv(client, &c, 1, 0) != 1) return;
    head.push_back(c);
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard lock(mu_);
    // Recorded before the request is judged, so refused and malformed requests show up in
    // RequestLines() too.
    lines_.push_back(line);
  }
  // "CONNECT host:port HTTP/1.1"
  const std::size_t sp1 = line.find(' ');
  // For "CONNECT a.test:443 HTTP/1.1", sp1 is 7 and sp2 is 18, so target is the 10 characters
  // "a.test:443". Without a second space substr runs to the end of the line; without any space
  // target is empty and the request is refused for want of a colon.
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  const std::string target = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::size_t colon = target.rfind(':');
  if (line.rfind("CONNECT ", 0) != 0 || colon == std::string::npos || mode_ == Mode::Refuse) {
    static constexpr char kRefused[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)writeAll(client, kRefused, sizeof kRefused - 1);
    return;
  }
  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Only the digits after the last colon count, 443 in "a.test:443"; the host is never looked up.
  sockaddr_in addr = loopback(std::atoi(target.c_str() + colon + 1));
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    static constexpr char kBadGateway[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    (void)writeAll(client, kBadGateway, sizeof kBadGateway - 1);
    if (upstream >= 0) ::close(upstream);
    return;
  }
  static constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  // The client must see the 200 before any tunnel byte, so pumping starts only after the whole
  // reply was sent.
  if (writeAll(client, kEstablished, sizeof kEstablished - 1)) pump(client, upstream, stopping_);
  ::close(upstream);
}

}  // namespace tolvane::testing
