#pragma once
// The retry settings of controller calls, shared by the Client that a user
// configures and the transport that applies them.

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include <chrono>
#include <cstdint>
#include <vector>

namespace tolvane {
inline namespace v2 {

// How a controller call retries failed attempts. A default-constructed value
// holds the defaults; every value owns its own list of statuses.
//
// Every operation retries, creations and deletions included: an attempt is
// retried when it failed in transport (no connection, a reset, a timeout of
// the attempt) or was answered with one of RetryableHTTPStatusCodes, up to
// MaxRetries times. A retried creation may thus reach the controller twice
// when its first answer was lost on the way; it never reaches it more often
// than the attempts that the log and the observer show (the transport sends
// no request again by itself once any of it went out). An attempt that the
// context ended is never retried, and a request that no attempt could send (a
// header value with a control character, a base URL with a query or a
// fragment) fails at once, without an attempt.
//
// The wait before retry n (0 for the first) is InitialDelay times the whole
// part of Multiplier to the power n, capped at MaxDelay, plus a random jitter
// of up to a tenth of that: a wait may run up to 10 % past MaxDelay. Waits end
// early when the context ends. After the last retry the call fails with
// "... giving up after N attempt(s)".
struct RetryOptions {
  std::int64_t MaxRetries = 3;  // retries after the first attempt
  std::chrono::nanoseconds InitialDelay = std::chrono::seconds(1);
  std::chrono::nanoseconds MaxDelay = std::chrono::seconds(30);
  double Multiplier = 2.0;
  std::vector<int> RetryableHTTPStatusCodes = {408, 429, 500, 502, 503, 504};
};

// 3 retries, waits of 1 s growing by 2.0 up to 30 s, retried on 408, 429, 500,
// 502, 503 and 504.
[[nodiscard]] RetryOptions DefaultRetryOptions();

}  // namespace v2
}  // namespace tolvane

#endif  // TOLVANE_CXX20
