// The call watch that tells an observer about a call, and the request ids.

#include "internal/http/observe.hpp"

#include <array>
#include <cstring>
#include <random>

namespace tolvane::internal::http {

void CallWatch::Started() {
  if (observer_ == nullptr) return;
  callStart_ = SteadyClock::now();
  observer_->OnCallStart(call_);
}

void CallWatch::BeforeAttempt() {
  if (observer_ == nullptr) return;
  // Sizes() hands out the address of this one member for each attempt, so it is cleared here or an
  // attempt that moves nothing would report the bytes of the one before.
  sizes_ = {};
  attemptStart_ = SteadyClock::now();
}

void CallWatch::AfterAttempt(std::int64_t attempt, const Result<Response>& result,
                             std::optional<std::chrono::nanoseconds> retryDelay) {
  attempts_ = attempt;
  if (observer_ == nullptr) return;
  AttemptInfo info;
  info.Call = call_;
  info.Attempt = attempt;
  if (result) {
    info.StatusCode = result->StatusCode;
  } else {
    info.TransportError = result.error();
  }
  info.Duration = SteadyClock::now() - attemptStart_;
  info.BytesSent = sizes_.Sent;
  info.BytesReceived = sizes_.Received;
  info.WillRetry = retryDelay.has_value();
  info.RetryDelay = retryDelay.value_or(std::chrono::nanoseconds::zero());
  observer_->OnAttempt(info);
}

void CallWatch::Ended(const Result<Response>& result) {
  if (observer_ == nullptr) return;
  CallEnd end;
  end.Call = call_;
  if (result) {
    end.StatusCode = result->StatusCode;
  } else {
    end.Err = result.error();
  }
  end.Attempts = attempts_;
  end.Duration = SteadyClock::now() - callStart_;
  observer_->OnCallEnd(end);
}

RequestIDDigits NewRequestID() {
  // Seeded once per thread from the system's entropy, so that threads and
  // processes do not share sequences.
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  // Two hex digits per byte, lowest nibble first, as the digit-by-digit loop wrote them.
  static constexpr auto kPairs = [] {
    constexpr char hex[] = "0123456789abcdef";
    std::array<char, 512> t{};
    for (std::size_t b = 0; b < 256; ++b) {
      t[2 * b] = hex[b & 0xf];
      t[2 * b + 1] = hex[b >> 4];
    }
    return t;
  }();
  RequestIDDigits id;
  char* d = id.data();
  for (int half = 0; half < 2; ++half) {
    std::uint64_t bits = engine();
    for (int i = 0; i < 8; ++i, bits >>= 8, d += 2) std::memcpy(d, &kPairs[2 * (bits & 0xff)], 2);
  }
  return id;
}

}  // namespace tolvane::internal::http
