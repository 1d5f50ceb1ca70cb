#pragma once
// What the TLS-handshake watchdog watches: the sockets a transfer's new
// connections open, and when the first of them completed its TCP handshake.
// libcurl has no bound for the TLS handshake alone; the session ends an
// attempt whose handshake runs past it.

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::internal::http {

struct SocketOwners;

// The sockets of one transfer's new connections.
struct SocketWatch {
  SocketOwners* Owners = nullptr;      // the loop's
  std::vector<curl_socket_t> Attempt;  // opened by this transfer and still open
  bool TCPUp = false;
  std::chrono::steady_clock::time_point TCPUpAt{};

  static int onSockopt(void* self, curl_socket_t fd, curlsocktype) noexcept;
  // Notes the moment a new connection's TCP handshake is seen complete.
  void Observe(std::chrono::steady_clock::time_point now) {
    if (TCPUp) return;
    for (curl_socket_t fd : Attempt) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        TCPUp = true;
        TCPUpAt = now;
        return;
      }
    }
  }
};

// Which running transfer opened each socket of a loop's connections. libcurl
// stores the close callback with each connection, and a pooled connection may
// be closed long after its transfer (by another one, or by the loop's end),
// so this lives as long as the loop. Used on the loop's driving thread only.
struct SocketOwners {
  std::vector<std::pair<curl_socket_t, SocketWatch*>> Open;
  // When a new connection to each origin last ran past the TLS watchdog. On a
  // pool where transfers wait to multiplex on a connection being set up, the
  // ones that waited for it end with it: left waiting, each would open the
  // next connection in turn and wait out the watchdog again.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> Stalled;

  void NoteStall(const std::string& origin, std::chrono::steady_clock::time_point at) {
    for (auto& [o, when] : Stalled) {
      if (o == origin) {
        when = at;
        return;
      }
    }
    Stalled.emplace_back(origin, at);
  }
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> StalledAt(const std::string& origin) const {
    for (const auto& [o, when] : Stalled) {
      if (o == origin) return when;
    }
    return std::nullopt;
  }

  static int onClose(void* self, curl_socket_t fd) noexcept {
    auto& open = static_cast<SocketOwners*>(self)->Open;
    for (auto it = open.begin(); it != open.end(); ++it) {
      if (it->first == fd) {
        std::erase(it->second->Attempt, fd);
        open.erase(it);
        break;
      }
    }
    return ::close(fd);
  }
  // The transfer ends: its sockets, still open or not, are no longer watched.
  void Release(SocketWatch& w) {
    std::erase_if(Open, [&](const auto& o) { return o.second == &w; });
    w.Attempt.clear();
  }
};

// No exception may cross libcurl: a socket that cannot be watched fails its
// connection.
inline int SocketWatch::onSockopt(void* self, curl_socket_t fd, curlsocktype) noexcept {
  auto* w = static_cast<SocketWatch*>(self);
  try {
    w->Owners->Open.emplace_back(fd, w);
    w->Attempt.push_back(fd);
  } catch (...) {
    std::erase_if(w->Owners->Open, [&](const auto& o) { return o.first == fd; });
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

}  // namespace tolvane::internal::http
