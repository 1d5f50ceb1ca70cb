#pragma once
// What the TLS-handshake watchdog watches: the sockets a session's new
// connections open, and when the first of them completed its TCP handshake.
// libcurl has no bound for the TLS handshake alone; the session ends an
// attempt whose handshake runs past it.

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace tolvane::internal::http {

// The sockets of new connections, for the TLS handshake watchdog. libcurl
// stores the close callback with each connection, and a pooled connection may
// be closed long after its attempt, so this lives as long as the pool.
struct SocketWatch {
  std::vector<curl_socket_t> Attempt;  // opened during the current attempt and still open
  bool TCPUp = false;
  std::chrono::steady_clock::time_point TCPUpAt{};

  void StartAttempt() {
    Attempt.clear();
    TCPUp = false;
  }
  static int onSockopt(void* self, curl_socket_t fd, curlsocktype) {
    static_cast<SocketWatch*>(self)->Attempt.push_back(fd);
    return CURL_SOCKOPT_OK;
  }
  static int onClose(void* self, curl_socket_t fd) {
    std::erase(static_cast<SocketWatch*>(self)->Attempt, fd);
    return ::close(fd);
  }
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

}  // namespace tolvane::internal::http
