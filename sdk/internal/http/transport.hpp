#pragma once
// The retrying JSON transport through which every controller call goes.

#include "internal/http/body.hpp"
#include "internal/json/writer.hpp"
#include "tolvane/v2/context.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/http.hpp"
#include "tolvane/v2/logger.hpp"
#include "tolvane/v2/retry.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {
inline namespace v2 {
class AuthProvider;  // tolvane/v2/auth.hpp
class CallObserver;  // tolvane/v2/observer.hpp
}
}  // namespace tolvane

namespace tolvane::internal::http {

// The wait before attempt attemptNum + 1, from the options and a uniform
// random number in [0, 1). Pure, so tests pass fixed numbers.
[[nodiscard]] std::chrono::nanoseconds Backoff(const RetryOptions& opts, std::int64_t attemptNum, double random);

// Whether an attempt is retried: every transport error, and the configured
// statuses. resp is null when the attempt produced no response.
[[nodiscard]] bool ShouldRetry(const RetryOptions& opts, const Response* resp, const Error& transportErr);

// Whether the caller reads the body of a successful response. One that is
// not read is only drained (a few KiB, briefly) for the connection's sake.
enum class ReplyBody { Read, Ignored };

class Transport;
class SessionPool;  // internal/http/session_pool.hpp

// A transport with a new connection pool, or with one taken from kept (and
// given back when the transport goes away). auth, logger and observer may be
// null (no credentials; silent, the retrying client included; unobserved).
// settings are the user's HTTP settings, applied to every attempt; null means
// HTTPClient's defaults.
[[nodiscard]] std::unique_ptr<Transport> NewTransport(RetryOptions opts, std::shared_ptr<AuthProvider> auth,
                                                      std::shared_ptr<Logger> logger,
                                                      std::shared_ptr<const HTTPClient> settings = nullptr,
                                                      std::shared_ptr<SessionPool> kept = nullptr,
                                                      std::shared_ptr<CallObserver> observer = nullptr);

// Makes the error of a refused reply (the client layer's APIError) from the
// operation's name, the status and the bytes of the body that were read.
using StatusErrorFunc = Error (*)(std::string_view operation, long status, std::string body);

// One operation's transport: its connection pool (its own, where connections
// are reused only between the attempts of one call, or one kept across the
// operations of a Client), its retry settings, provider and logger.
// Used by one thread at a time.
class Transport {
 public:
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Encodes body as JSON and sends it (see the .cpp for the steps). On success
  // the response's body is open and belongs to the caller.
  template <typename T>
  [[nodiscard]] Result<Response> Call(const Context& ctx, std::string_view method, std::string url, const T& body,
                                      ReplyBody reply = ReplyBody::Read) {
    auto encoded = json::Marshal(body);
    if (!encoded) return Unexpected(Wrap("failed to marshal request body", encoded.error()));
    return CallEncoded(ctx, method, std::move(url), std::move(*encoded), reply);
  }
  // A request without a body.
  [[nodiscard]] Result<Response> Call(const Context& ctx, std::string_view method, std::string url) {
    return CallEncoded(ctx, method, std::move(url), std::nullopt);
  }
  // The same with the body already encoded.
  [[nodiscard]] Result<Response> CallEncoded(const Context& ctx, std::string_view method, std::string url,
                                             std::optional<std::string> body, ReplyBody reply = ReplyBody::Read);

  // Replaces the retrying client's own logger, which writes its "[DEBUG]" and
  // "[ERR]" lines (by default the standard logger on standard error). It
  // writes only while the transport has a logger; null restores the default.
  // For tests that capture those lines.
  void SetRetryLogger(std::shared_ptr<Logger> logger);

  // The operation the calls belong to: its name goes to the observer, and
  // after the retries run out on a retryable status, statusError makes the
  // cause of the give-up error from the last response (none when null).
  // name must outlive the transport.
  void SetOperation(std::string_view name, StatusErrorFunc statusError);

  struct Impl;

 private:
  friend std::unique_ptr<Transport> NewTransport(RetryOptions, std::shared_ptr<AuthProvider>, std::shared_ptr<Logger>,
                                                 std::shared_ptr<const HTTPClient>, std::shared_ptr<SessionPool>,
                                                 std::shared_ptr<CallObserver>);
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends one request once: no retries, no logging, bounded by the settings'
// timeout and by ctx, on a connection pool of its own; the headers go out as
// req has them; a redirect to another scheme, host or port is not followed,
// as the body may hold a password. Used by the login exchange. Errors: the request check's
// (`parse "{url}": ...`), a transport failure ("{method} {url}: {libcurl's
// text}"), or the context's own error once ctx has ended. On success the body
// is buffered and open; limit chooses what is kept of it (null: all of it, up
// to the settings' MaxResponseBodySize).
[[nodiscard]] Result<Response> SendOnce(const Context& ctx, const Request& req, const HTTPClient& settings,
                                        const BodyLimit& limit = nullptr);

// Reads consecutive JSON values from body and hands the bytes of each to
// callback: none at a clean end, "failed to decode JSON line: %w" for
// malformed, cut-off or unreadable input, the callback's error unchanged.
[[nodiscard]] Error ParseJSONLines(Body& body, const std::function<Error(std::string_view)>& callback);

}  // namespace tolvane::internal::http
