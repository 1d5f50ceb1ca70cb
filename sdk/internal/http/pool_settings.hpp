#pragma once
// The fixed settings of a session's connection pool.

#include <chrono>

namespace tolvane::internal::http {

// The defaults are the ones every transport uses; tests shorten them.
struct PoolSettings {
  // Name lookup, TCP connect and TLS handshake of a new connection together.
  std::chrono::milliseconds ConnectTimeout{30'000};
  // From the established TCP connection to the end of the TLS handshake (0: no
  // bound of its own). libcurl has no such option; Session watches it itself.
  std::chrono::milliseconds TLSHandshakeTimeout{10'000};
  // Idle time before the first TCP keep-alive probe, and between probes.
  std::chrono::seconds KeepAlive{30};
  // A connection idle for longer is not reused.
  std::chrono::seconds IdleConnTimeout{90};
  // Size of the pool's connection cache, all hosts together.
  long MaxIdleConns = 100;
  // How long a body announced with "Expect: 100-continue" waits for the interim answer.
  std::chrono::milliseconds ExpectContinueTimeout{1'000};
  // Redirects followed before an attempt fails.
  long MaxRedirects = 10;
  // false: a redirect to another scheme, host or port fails the attempt (for
  // a request whose body holds a password). A redirect from https to http
  // fails it always.
  bool CrossOriginRedirects = true;
};

}  // namespace tolvane::internal::http
