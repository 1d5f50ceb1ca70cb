#pragma once
// The checks a multi loop makes on one hop between libcurl's steps: the
// context, the time a body nobody reads may take, the TLS handshake watchdog,
// and on the shared pool the bound on a wait for another's connection.

#include <chrono>
#include <string>
#include <string_view>

#include "internal/http/multi_loop.hpp"
#include "internal/http/response_sink.hpp"
#include "tolvane/v2/context.hpp"
#include "tolvane/v2/error.hpp"

namespace tolvane::internal::http {

struct HopWatch final : LoopTransfer {
  HopWatch(CURL* easy, const Context& ctx, ResponseSink& sink) : LoopTransfer(easy, ctx), Sink(sink) {}

  // The attempt's method and URL, as its errors show them.
  std::string_view Method;
  const std::string* Shown = nullptr;
  ResponseSink& Sink;  // what the hop's callbacks collect
  bool HTTPS = false;
  std::chrono::milliseconds TLSHandshakeTimeout{0};
  // On the shared pool: the origin, whose stalled handshakes this transfer
  // may have waited for, when it began, and the bound on a new connection's
  // set-up (empty: the session's own pool).
  std::string SharedOrigin;
  std::chrono::steady_clock::time_point Began = std::chrono::steady_clock::now();
  std::chrono::milliseconds ConnectTimeout{0};

  // "{method} {url}: {text}", the attempt's failure.
  [[nodiscard]] Error Fail(std::string_view text) const { return Errorf("{} {}: {}", Method, *Shown, text); }

  Verdict Check() override;
};

// d in whole milliseconds, rounded up; 0 for no time at all.
[[nodiscard]] long CeilMillis(std::chrono::nanoseconds d);

}  // namespace tolvane::internal::http
