// The loop's checks on a hop.

#include "internal/http/hop_watch.hpp"

#include <algorithm>
#include <climits>

namespace tolvane::internal::http {

long CeilMillis(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > LONG_MAX ? LONG_MAX : static_cast<long>(ms);
}

LoopTransfer::Verdict HopWatch::Check() {
  using SteadyClock = std::chrono::steady_clock;
  Verdict v;
  if (auto err = Ctx.Err()) return Verdict{true, err};
  // A body nobody reads is read only for so long after the headers.
  if (Sink.HeadersDone && Sink.PolicyKnown && Sink.Policy.ReadFor.count() > 0) {
    auto stopAt = Sink.HeadersAt + Sink.Policy.ReadFor;
    auto now = SteadyClock::now();
    if (now >= stopAt) {
      Sink.Truncated = true;
      return Verdict{true, Error()};
    }
    v.PollMs = static_cast<int>(std::min<long>(v.PollMs, CeilMillis(stopAt - now)));
  }

  // TLS handshake watchdog, for new https connections only. The 100 ms
  // poll cap exists for it: it notices the TCP handshake by looking.
  curl_off_t tlsDone = 0;
  if (HTTPS && TLSHandshakeTimeout.count() > 0 && !Watch.Attempt.empty() &&
      curl_easy_getinfo(Easy, CURLINFO_APPCONNECT_TIME_T, &tlsDone) == CURLE_OK && tlsDone == 0) {
    auto now = SteadyClock::now();
    Watch.Observe(now);
    if (!Watch.TCPUp) {
      v.PollMs = std::min(v.PollMs, 100);
    } else {
      auto fire = Watch.TCPUpAt + TLSHandshakeTimeout;
      if (now >= fire) {
        if (!SharedOrigin.empty()) Watch.Owners->NoteStall(SharedOrigin, now);
        return Verdict{true, Fail("TLS handshake timeout")};
      }
      v.PollMs = static_cast<int>(std::min<long>(v.PollMs, CeilMillis(fire - now)));
    }
  }
  // On the shared pool a transfer may wait for a connection that another
  // is setting up, to multiplex on it, rather than open its own. Until its
  // request goes out it is bounded as if that connection were its own:
  // libcurl would let it open the next one once that failed, and count its
  // connect timeout afresh from there.
  curl_off_t sent = 0;
  if (!SharedOrigin.empty() && curl_easy_getinfo(Easy, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK && sent == 0) {
    if (HTTPS && TLSHandshakeTimeout.count() > 0) {
      if (auto stalled = Watch.Owners->StalledAt(SharedOrigin); stalled && *stalled >= Began) {
        return Verdict{true, Fail("TLS handshake timeout")};
      }
    }
    if (ConnectTimeout.count() > 0) {
      auto now = SteadyClock::now();
      auto fire = Began + ConnectTimeout;
      if (now >= fire) {
        return Verdict{true, Fail(fmt::format("Connection timed out after {} milliseconds", ConnectTimeout.count()))};
      }
      v.PollMs = static_cast<int>(std::min<long>(v.PollMs, CeilMillis(fire - now)));
    }
  }
  if (auto deadline = Ctx.Deadline()) {
    long left = std::max(1L, CeilMillis(*deadline - Ctx.GetClock()->Now()));
    v.PollMs = static_cast<int>(std::min<long>(v.PollMs, left));
  }
  return v;
}

}  // namespace tolvane::internal::http
