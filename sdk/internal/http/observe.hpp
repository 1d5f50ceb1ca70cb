#pragma once
// The transport's hook for a Client's call observer: the attempt loop tells
// it about each attempt, the call about its start and end. Without an
// observer every step returns at once and no clock is read.

#include "internal/http/body.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/observer.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvane::internal::http {

// What one attempt moved on the wire; Session::Perform fills it when asked.
struct TransferSizes {
  std::uint64_t Sent = 0;
  std::uint64_t Received = 0;
};

class CallWatch {
 public:
  // observer may be null. The views of call must outlive the watch.
  CallWatch(CallObserver* observer, CallStart call) : observer_(observer), call_(call) {}

  [[nodiscard]] bool Active() const { return observer_ != nullptr; }
  // Where an attempt puts its sizes; null (nothing to collect) without an observer.
  [[nodiscard]] TransferSizes* Sizes() { return observer_ != nullptr ? &sizes_ : nullptr; }

  void Started();
  void BeforeAttempt();
  // attempt counts from 1; retryDelay is the wait before the next attempt,
  // empty when the call makes none.
  void AfterAttempt(std::int64_t attempt, const Result<Response>& result,
                    std::optional<std::chrono::nanoseconds> retryDelay);
  void Ended(const Result<Response>& result);

 private:
  using SteadyClock = std::chrono::steady_clock;
  CallObserver* observer_;
  CallStart call_;
  SteadyClock::time_point callStart_{}, attemptStart_{};
  TransferSizes sizes_;
  std::int64_t attempts_ = 0;
};

// 128 random bits as 32 lower-case hex digits, from a generator of the
// calling thread: the X-Request-Id of one call. Held by value, so that a call
// copies them once, into its header.
using RequestIDDigits = std::array<char, 32>;
[[nodiscard]] RequestIDDigits NewRequestID();

}  // namespace tolvane::internal::http
