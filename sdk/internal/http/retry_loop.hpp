#pragma once
// The attempt loop of a call: the retry test, the back-off and the context's
// sleep, over an attempt the caller makes. It knows nothing of how an attempt
// is sent, logged or observed, so any driver of attempts can run it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "internal/http/body.hpp"
#include "internal/random.hpp"
#include "tolvane/v2/context.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/retry.hpp"

namespace tolvane::internal::http {

// The wait before attempt attemptNum + 1, from the options and a uniform
// random number in [0, 1). Pure, so tests pass fixed numbers.
[[nodiscard]] std::chrono::nanoseconds Backoff(const RetryOptions& opts, std::int64_t attemptNum, double random);

// Whether a response with this status is retried.
[[nodiscard]] inline bool IsRetryableStatus(const RetryOptions& opts, long status) {
  return std::find(opts.RetryableHTTPStatusCodes.begin(), opts.RetryableHTTPStatusCodes.end(), status) !=
         opts.RetryableHTTPStatusCodes.end();
}

// Whether an attempt is retried: every transport error, and the configured
// statuses. resp is null when the attempt produced no response.
[[nodiscard]] inline bool ShouldRetry(const RetryOptions& opts, const Response* resp, const Error& transportErr) {
  if (transportErr) return true;
  return resp != nullptr && IsRetryableStatus(opts, resp->StatusCode);
}

// What the loop decided about one attempt, told to its caller before the loop
// acts on it.
struct AttemptVerdict {
  std::int64_t Attempt = 1;  // the attempt just made, from 1
  bool Retryable = false;    // ShouldRetry said so
  // The wait before the next attempt; empty when this attempt ends the call:
  // it is not retryable, no retry is left, or the context ended it.
  std::optional<std::chrono::nanoseconds> Wait;
};

// How the loop ended.
struct RetryEnd {
  // The last attempt's result; the context's own error instead when the
  // context ended an attempt or a wait.
  Result<Response> Last;
  std::int64_t Attempts = 0;
  // The last attempt was retryable and no retry was left: the caller gives up.
  bool Exhausted = false;
};

// Makes attempt(n) for n = 0, 1, ... (the retries so far), each followed by
// seen(result, verdict), until an attempt is not retried, the retries run
// out, or the context ends. Between attempts it waits Backoff, cut short by
// the context. seen may log, report to an observer, and drain or close the
// body of a response that a retry follows. A failed attempt that the context
// ended is not retried: whatever the wait, it would end at once.
template <typename Attempt, typename Seen>
[[nodiscard]] RetryEnd RetryLoop(const RetryOptions& opts, const Context& ctx, Attempt&& attempt, Seen&& seen) {
  for (std::int64_t n = 0;; ++n) {
    Result<Response> result = attempt(n);
    AttemptVerdict verdict;
    verdict.Attempt = n + 1;
    // Every transport error is retried, so a result that is not is a response.
    verdict.Retryable = ShouldRetry(opts, result ? &*result : nullptr, result ? Error() : result.error());
    const Error ctxErr = verdict.Retryable && !result ? ctx.Err() : Error();
    if (verdict.Retryable && !ctxErr && n < opts.MaxRetries) verdict.Wait = Backoff(opts, n, UniformRandom());
    seen(result, verdict);
    if (!verdict.Retryable) return RetryEnd{std::move(result), n + 1, false};
    if (ctxErr) return RetryEnd{Unexpected(ctxErr), n + 1, false};
    if (!verdict.Wait) return RetryEnd{std::move(result), n + 1, true};
    if (Error err = ctx.Sleep(*verdict.Wait)) return RetryEnd{Unexpected(err), n + 1, false};
  }
}

}  // namespace tolvane::internal::http
