#pragma once
// Observing controller calls: an interface told about every attempt and the
// end of every call of a Client, for metrics and tracing without log lines.

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include "tolvane/v2/error.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tolvane {
inline namespace v2 {

// What identifies a call; the views live only for the notification.
struct CallStart {
  std::string_view Operation;  // the operation's name: "ShowApp", "CreateAppInstance", ...
  std::string_view Method;     // "POST"
  std::string_view URL;        // with any password of the URL replaced by "xxxxx"
  std::string_view RequestID;  // the X-Request-Id of every attempt: 32 hex digits, new per call
};

// One attempt of a call, once it has ended.
struct AttemptInfo {
  CallStart Call;
  std::int64_t Attempt = 1;       // 1 for the first attempt, 2 for the first retry, ...
  long StatusCode = 0;            // the response's status; 0 when the attempt failed in transport
  Error TransportError;           // why no response came; empty when one did
  std::chrono::nanoseconds Duration{0};
  std::uint64_t BytesSent = 0;      // request line, headers and body, as sent on the wire
  std::uint64_t BytesReceived = 0;  // response headers and body, as received
  // This attempt failed (a transport error or a retryable status) and the
  // call makes another after RetryDelay, the back-off it then waits (unless
  // the context ends during it). false for the attempt that ends the call.
  bool WillRetry = false;
  std::chrono::nanoseconds RetryDelay{0};  // 0 unless WillRetry
};

// The end of a call: the outcome the transport hands to the operation.
struct CallEnd {
  CallStart Call;
  long StatusCode = 0;     // the status of the response the call returns; 0 when it failed
  Error Err;               // why the call failed (transport, retries given up, context); empty with a response
  std::int64_t Attempts = 0;
  std::chrono::nanoseconds Duration{0};  // from the start of the call to its end, waits between attempts included
};

// Told about the calls of a Client set with WithObserver, on the calling
// thread, in order: OnCallStart, OnAttempt after each attempt, OnCallEnd.
// Must be safe to call from several threads at once (one Client serves many),
// and should return quickly: the call waits for it. A call that fails before
// anything is sent (a bad URL or a base URL with a query or fragment,
// credentials that could not be had, a header value with a line break) is not
// observed. The login of UsernamePasswordProvider is not a controller call.
// Every request the controller receives is an attempt told here: a request
// that may have reached it is never sent again but as a retry.
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  virtual void OnCallStart(const CallStart& call) { static_cast<void>(call); }
  virtual void OnAttempt(const AttemptInfo& attempt) = 0;
  virtual void OnCallEnd(const CallEnd& call) = 0;
};

}  // namespace v2
}  // namespace tolvane

#endif  // TOLVANE_CXX20
