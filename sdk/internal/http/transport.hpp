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
class AuthProvider;  // tolvane/v2/auth_provider.hpp
class CallObserver;  // tolvane/v2/observer.hpp
}
}  // namespace tolvane

namespace tolvane::internal::http {

// Whether the caller reads the body of a successful response. One that is
// not read is only drained for the connection's sake (4 KiB at most, for at
// most 200 ms after the headers), as is every body a retry follows; an error
// status's body is kept up to 64 KiB, read for at most 2 s after the headers.
enum class ReplyBody { Read, Ignored };

class SessionPool;       // internal/http/session_pool.hpp
class Session;           // internal/http/session.hpp
class ValidatedRequest;  // internal/http/validated_request.hpp
class CallWatch;         // internal/http/observe.hpp

// What a transport uses. Null means: no credentials; silent (the retrying
// client included); the defaults of HTTPClient; a session of the transport's
// own; unobserved. Settings are the user's HTTP settings, applied to every
// attempt. Each must outlive the transport: Owner, when given, is what keeps
// them alive for as long as the transport holds it (null: they are borrowed
// from an owner that outlives it, as a Client outlives its operations).
struct TransportParts {
  const RetryOptions& RetryOpts;
  AuthProvider* Auth = nullptr;
  Logger* Log = nullptr;
  const HTTPClient* Settings = nullptr;
  SessionPool* Kept = nullptr;
  CallObserver* Observer = nullptr;
  std::shared_ptr<const void> Owner = nullptr;
};

class Transport;

// A transport that owns what it uses: copies of opts and of the pointers, a
// new connection pool or one taken from kept (given back when the transport
// goes away). For callers that have no longer-lived owner to borrow from.
[[nodiscard]] std::unique_ptr<Transport> NewTransport(RetryOptions opts, std::shared_ptr<AuthProvider> auth,
                                                      std::shared_ptr<Logger> logger,
                                                      std::shared_ptr<const HTTPClient> settings = nullptr,
                                                      std::shared_ptr<SessionPool> kept = nullptr,
                                                      std::shared_ptr<CallObserver> observer = nullptr);

// Makes the error of a refused reply (an APIError) from the operation's
// name, the status and the bytes of the body that were read.
using StatusErrorFunc = Error (*)(std::string_view operation, long status, std::string body);

// One operation's transport. It uses its settings, provider, logger and
// observer without owning them (TransportParts) and owns its session: a
// connection pool of its own, where connections are reused only between the
// attempts of one call, or one taken from the kept sessions of a Client and
// given back when the transport goes away (a move takes the session along).
// It lives on its caller's stack, or in the response it made. Used by one
// thread at a time.
class Transport {
 public:
  // Takes its session: a new one, or one of parts.Kept's for parts.Settings.
  explicit Transport(TransportParts parts);
  ~Transport();
  Transport(Transport&& other) noexcept;
  Transport& operator=(Transport&&) = delete;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Encodes body as JSON and sends it (see the .cpp for the steps). On success
  // the response's body is open and belongs to the caller. A request that no
  // attempt could send (a URL that does not parse or has a query or fragment,
  // a header that is not one) fails at once, "failed to create request: ...",
  // with nothing sent, logged, observed or retried; every transport error is
  // an attempt, retried. The controller receives each request at most once
  // per attempt.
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

  // The operation the calls belong to: its name goes to the observer, and
  // after the retries run out on a retryable status, statusError makes the
  // cause of the give-up error from the last response (none when null).
  // handles404: a 404 is the operation's answer, whose body it does not use
  // (it is only drained). name must outlive the transport.
  void SetOperation(std::string_view name, StatusErrorFunc statusError, bool handles404 = false) {
    operation_ = name;
    statusError_ = statusError;
    handles404_ = handles404;
  }

 private:
  // The attempts of a call.
  Result<Response> send(const Context& ctx, const ValidatedRequest& req, ReplyBody reply, CallWatch& watch);
  // The error of a call whose retries ran out, last being its last attempt.
  Result<Response> giveUp(Result<Response>& last, std::int64_t attempts, const std::string& method,
                          const std::string& shownURL, Logger* log) const;

  std::shared_ptr<const void> owner_;  // first, so that it goes last
  // The fields the transport is described by keep those names.
  const RetryOptions& RetryOpts;  // NOLINT(readability-identifier-naming)
  AuthProvider* authProvider;     // NOLINT(readability-identifier-naming)
  Logger* logger;                 // NOLINT(readability-identifier-naming)
  CallObserver* observer_;
  SessionPool* kept_;                    // null: the session is this operation's alone
  std::unique_ptr<Session> session_;     // this operation's connections; null once moved from
  std::string_view operation_;           // "" unless SetOperation said
  StatusErrorFunc statusError_ = nullptr;
  bool handles404_ = false;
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
