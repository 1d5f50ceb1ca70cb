#pragma once
// Authentication providers: they put credentials on each outgoing request.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "tolvane/v2/context.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/http.hpp"

namespace tolvane {
inline namespace v2 {

// Puts credentials on an outgoing request, or fails. Called once per
// controller call, before its first attempt; every attempt carries the result.
// A failure ends the call before anything is sent ("failed to attach auth: ...").
//
// An implementation must be safe to call from several threads at once: the
// calls of one Client, made on many threads, share its AuthProvider. The
// header it sets goes only to the controller's host: a redirect to another
// host or port does not carry an Authorization header along.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  [[nodiscard]] virtual Error Attach(const Context& ctx, Request& req) = 0;
  // Told, on the calling thread, that the controller answered a call whose
  // request req carried (with the credentials Attach put on it) with 401
  // Unauthorized. The call still fails with the controller's APIError and is
  // not repeated. The default does nothing.
  virtual void OnUnauthorized(const Request& req) { static_cast<void>(req); }
};

// Sends requests without credentials. The default of a Client.
class NoAuthProvider final : public AuthProvider {
 public:
  [[nodiscard]] Error Attach(const Context& ctx, Request& req) override;
};

// A fixed bearer token: "Authorization: Bearer <Token>", replacing any earlier
// value. An empty token leaves the request without the header.
class StaticTokenProvider final : public AuthProvider {
 public:
  explicit StaticTokenProvider(std::string token) : Token(std::move(token)) {}
  [[nodiscard]] Error Attach(const Context& ctx, Request& req) override;

  std::string Token;
};

[[nodiscard]] std::shared_ptr<StaticTokenProvider> NewStaticTokenProvider(std::string token);

// Logs in with user name and password (POST BaseURL + "/api/v1/login") and puts
// the returned token on each request as a bearer token. The token is cached for
// one hour after the login, measured on a monotonic clock; the controller's
// answers do not shorten that, and a failed login leaves the cache as it was,
// so the next Attach simply tries again.
//
// Safe to share between threads and clients: callers with a valid token proceed
// together, and at most one login runs at a time. Callers that arrive while it
// runs wait for it and get its outcome, its token or its error, without a login
// of their own, so no caller waits longer than one login (or its own context).
// Only when the login stops because its own caller's context ended do the
// waiting callers carry on with a new one.
//
// When a controller call is answered 401 Unauthorized, the token that call
// carried is dropped (OnUnauthorized), so the next call logs in again: the
// controller may end a token before its hour, on a restart say. A newer
// token that another caller fetched meanwhile is kept.
//
// The login is sent once, without retries and without logging, through this
// provider's own HTTP settings (never the Client's), bounded by their timeout
// and by the caller's context. It follows no redirect to another scheme, host
// or port (its body holds the password): such a redirect fails the login.
// Neither the password nor the token ever appears in an error text.
class UsernamePasswordProvider final : public AuthProvider {
 public:
  // See NewUsernamePasswordProvider.
  UsernamePasswordProvider(std::string baseURL, std::string username, std::string password,
                           std::shared_ptr<const tolvane::HTTPClient> httpClient = nullptr,
                           std::shared_ptr<const Clock> clock = nullptr);

  UsernamePasswordProvider(const UsernamePasswordProvider&) = delete;
  UsernamePasswordProvider& operator=(const UsernamePasswordProvider&) = delete;

  // Logs in first when there is no valid token ("failed to get token: %w" when
  // that fails); a successful login that gave an empty token adds no header,
  // and the next Attach logs in again.
  [[nodiscard]] Error Attach(const Context& ctx, Request& req) override;

  // Drops the cached token, so the next Attach logs in again (for example after
  // the controller has revoked the token). Safe to call while others Attach.
  void InvalidateToken();

  // Drops the cached token when it is the bearer token req carried; any other
  // token (a newer one, or none) stays. Safe to call while others Attach.
  void OnUnauthorized(const Request& req) override;

  // Fixed at construction.
  const std::string BaseURL;  // every trailing "/" removed
  const std::string Username;
  const std::string Password;
  const std::shared_ptr<const tolvane::HTTPClient> HTTPClient;  // used only for the login

  static constexpr std::chrono::hours kTokenLifetime{1};

 private:
  // The cached token while it is valid, else a fresh login's token.
  [[nodiscard]] Result<std::string> getToken(const Context& ctx);
  // The login exchange itself.
  [[nodiscard]] Result<std::string> retrieveToken(const Context& ctx) const;
  // Whether cachedToken may be used now; call with mu held.
  [[nodiscard]] bool tokenValid() const;

  struct Login;  // a login in flight and its outcome (auth.cpp)

  const std::shared_ptr<const Clock> clock_;
  // Guards cachedToken, tokenExpiry and login_; never held during a login.
  mutable std::mutex mu;
  std::string cachedToken;  // empty: no token
  Clock::TimePoint tokenExpiry{};
  std::shared_ptr<Login> login_;  // the login running now, if any
};

// A login provider for the controller at baseURL (trailing "/" removed). With
// no httpClient it gets settings of its own with a 30-second timeout. User name
// and password are sent as they are, empty or not. clock measures the token's
// lifetime (SystemClock() when null; tests pass a fake one).
[[nodiscard]] std::shared_ptr<UsernamePasswordProvider> NewUsernamePasswordProvider(
    std::string baseURL, std::string username, std::string password,
    std::shared_ptr<const tolvane::HTTPClient> httpClient = nullptr, std::shared_ptr<const Clock> clock = nullptr);

// baseURL without any trailing "/" (all of them).
[[nodiscard]] std::string TrimTrailingSlashes(std::string baseURL);

}  // namespace v2
}  // namespace tolvane
