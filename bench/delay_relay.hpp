/*
 * Accepts clients on a loopback port, pairs each with a new connection to the target, and holds
 * what it reads in per-direction queues until it falls due. One thread does this in a loop: flush
 * writes due chunks, finished connections are dropped, ppoll waits for input, room or the next due
 * time, then accept and read add new work. The destructor joins that thread before it closes
 * descriptors, so the connection list needs no lock.
 */
#pragma once
// A TCP relay on 127.0.0.1 that makes a loopback server look distant: every
// chunk it passes on, either way, arrives a fixed delay after it was read, and
// a new connection carries its first bytes only after one round trip (the
// TCP handshake a distant peer costs). One thread, bounded in connections and
// in the bytes it holds; for the benchmarks only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::bench {

class DelayRelay {
 public:
  using Clock = std::chrono::steady_clock;

  // Relays to 127.0.0.1:targetPort, oneWay late each way.
  DelayRelay(int targetPort, std::chrono::microseconds oneWay) : target_(targetPort), oneWay_(oneWay) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Port 0 lets the kernel pick a free port; getsockname below writes it back into addr, where
    // port_ gets its value.
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || wake_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 128) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("delay relay: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~DelayRelay() {
    // The flag goes up before the write, so the loop, woken from a ppoll that may have no timeout,
    // finds it set.
    stop_ = true;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    for (auto& c : conns_) closeConn(*c);
    ::close(listen_);
    ::close(wake_);
  }
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  [[nodiscard]] int Port() const { return port_; }

 private:
  static constexpr std::size_t kMaxConns = 256;
  // Checked before a read, so a direction can end up to one read above it: 4,194,303 queued bytes
  // plus 65,536 make 4,259,839.
  static constexpr std::size_t kMaxQueued = 4 << 20;  // per direction; reading pauses above it
  static constexpr std::size_t kReadSize = 64 << 10;

  struct Chunk {
    Clock::time_point Due;
    std::string Bytes;  // empty: the end of the stream
    std::size_t Sent = 0;
  };
  struct Direction {
    int From = -1, To = -1;
    std::deque<Chunk> Queue;
    std::size_t Queued = 0;
    bool ReadEnded = false;  // From has nothing more to read
    bool Done = false;       // the end was passed on to To
  };
  struct Conn {
    Clock::time_point Start;  // bytes are read from then on
    Direction Up, Down;       // client to server, server to client
    bool Dead = false;
  };

  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static void noDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // Down holds the same two descriptors swapped, so closing Up's pair closes each exactly once.
  static void closeConn(Conn& c) {
    ::close(c.Up.From);
    ::close(c.Up.To);
  }

  void accept(Clock::time_point now) {
    int client = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) return;
    // Left blocking until connect has returned, so a refused connection shows here and the client
    // is closed at once.
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(target_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      return;
    }
    ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
    noDelay(client);
    noDelay(server);
    auto c = std::make_unique<Conn>();
    // With oneWay_ at 10 ms, a client accepted at 0 ms is first read at 20 ms and its bytes are
    // sent on from 30 ms.
    c->Start = now + 2 * oneWay_;
    c->Up.From = c->Down.To = client;
    c->Up.To = c->Down.From = server;
    conns_.push_back(std::move(c));
  }

  void read(Direction& d, Clock::time_point now) {
    std::string buf(kReadSize, '\0');
    ssize_t n = ::read(d.From, buf.data(), buf.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // End of stream and hard errors both become an empty chunk. It queues like data, so the
    // shutdown follows all earlier bytes with the same delay.
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n <= 0) d.ReadEnded = true;
    d.Queued += buf.size();
    d.Queue.push_back(Chunk{now + oneWay_, std::move(buf)});
  }

  // Writes what is due; false when the connection broke.
  static bool flush(Direction& d, Clock::time_point now) {
    // Chunks are queued in read order with one constant delay, so the front is the earliest due
    // and the loop can stop at the first that is not.
    while (!d.Queue.empty() && d.Queue.front().Due <= now) {
      Chunk& c = d.Queue.front();
      if (c.Bytes.empty()) {
        ::shutdown(d.To, SHUT_WR);
        d.Queue.pop_front();
        d.Done = true;
        continue;
      }
      ssize_t n = ::send(d.To, c.Bytes.data() + c.Sent, c.Bytes.size() - c.Sent, MSG_NOSIGNAL);
      // A full socket buffer is no failure: the chunk stays at the front and run() polls for
      // POLLOUT.
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      c.Sent += static_cast<std::size_t>(n);
      // After a partial send, Sent marks where the next flush resumes; Queued drops only once the
      // whole chunk is gone.
      if (c.Sent < c.Bytes.size()) return true;
      d.Queued -= c.Bytes.size();
      d.Queue.pop_front();
    }
    return true;
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<Direction*> readers;
    std::vector<Direction*> writers;
    while (!stop_) {
      auto now = Clock::now();
      for (auto& c : conns_) {
        if (!flush(c->Up, now) || !flush(c->Down, now)) c->Dead = true;
      }
      // Done before the raw Direction pointers are gathered below, so none can point into a freed
      // connection.
      std::erase_if(conns_, [](const std::unique_ptr<Conn>& c) {
        if (!c->Dead && !(c->Up.Done && c->Down.Done)) return false;
        closeConn(*c);
        return true;
      });

      fds.clear();
      readers.clear();
      writers.clear();
      fds.push_back({wake_, POLLIN, 0});
      if (conns_.size() < kMaxConns) fds.push_back({listen_, POLLIN, 0});
      const std::size_t fixed = fds.size();
      auto next = Clock::time_point::max();
      for (auto& c : conns_) {
        for (Direction* d : {&c->Up, &c->Down}) {
          if (!d->ReadEnded && d->Queued < kMaxQueued) {
            if (now >= c->Start) {
              fds.push_back({d->From, POLLIN, 0});
              readers.push_back(d);
              writers.push_back(nullptr);
            } else {
              next = std::min(next, c->Start);
            }
          }
          if (!d->Queue.empty()) {
            if (d->Queue.front().Due <= now) {  // due but blocked: wait for room
              fds.push_back({d->To, POLLOUT, 0});
              readers.push_back(nullptr);
              writers.push_back(d);
            } else {
              next = std::min(next, d->Queue.front().Due);
            }
          }
        }
      }
      timespec ts{};
      timespec* timeout = nullptr;
      // With no start or due time ahead, the timeout stays null and ppoll sleeps until a
      // descriptor is ready.
      if (next != Clock::time_point::max()) {
        auto left = std::max(Clock::duration::zero(), next - now);
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        timeout = &ts;
      }
      if (::ppoll(fds.data(), fds.size(), timeout, nullptr) < 0 && errno != EINTR) return;
      now = Clock::now();
      // accept may grow conns_, but the vector moves only the unique_ptrs, so the pointers in
      // readers stay valid.
      if (fixed > 1 && (fds[1].revents & POLLIN) != 0) accept(now);
      for (std::size_t i = fixed; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // Entries polled for room have a null reader; flush retries their write at the top of the
        // next pass.
        if (Direction* d = readers[i - fixed]) read(*d, now);
      }
    }
  }

  int target_;
  std::chrono::microseconds oneWay_;
  int listen_ = -1;
  int wake_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<Conn>> conns_;
  std::thread thread_;
};

}  // namespace tolvane::bench
