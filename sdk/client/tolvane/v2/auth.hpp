#pragma once
// Authentication providers: they put credentials on each outgoing request
// (the interface they implement, AuthProvider, is in tolvane/v2/auth_provider.hpp).

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tolvane/v2/auth_provider.hpp"
#include "tolvane/v2/context.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/http.hpp"

namespace tolvane {
inline namespace v2 {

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

// A login's token and the wall-clock time it may be used until, as a program
// keeps it between runs (UsernamePasswordProvider::SeedToken, CurrentToken).
struct TokenState {
  std::string Token;
  std::chrono::system_clock::time_point Expiry;  // wall-clock time after which the token is not used
};

// Logs in with user name and password (POST BaseURL + "/api/v1/login") and puts
// the returned token on each request as a bearer token. The token is cached for
// one hour after the login, measured on a monotonic clock; the controller's
// answers do not shorten that, and a failed login leaves the cache as it was,
// so the next Attach simply tries again.
//
// Safe to share between threads and clients: callers with a valid token proceed
// together, and at most one login runs at a time. A login runs on a thread of
// its own, bounded by the timeout of this provider's HTTP settings and by no
// caller's context. One login per round: every caller that needs a token while
// it runs, the one that started it included, waits for that login and gets its
// outcome, its token or its error, without a login of its own. A caller waits
// until the login ends or its own context does, whichever comes first, so
// never longer than one login's timeout; one that leaves first fails with its
// context's error ("failed to get token: context deadline exceeded" or "...:
// context canceled") and the login goes on for the others. A login that every
// caller has left still runs to its end and fills the cache for the next
// Attach. A caller whose context has already ended starts no login. With a
// Timeout of 0 a login has no bound: one that hangs holds every caller until
// its own context ends, and no other login starts. Destroying the provider
// ends a login in flight and waits for its thread, a matter of milliseconds;
// a program that may end while such a login runs (one every caller has left)
// destroys the provider first, as returning from main does, and not exit().
//
// When a controller call is answered 401 Unauthorized, the token that call
// carried is dropped (OnUnauthorized), so the next call logs in again: the
// controller may end a token before its hour, on a restart say. A newer
// token that another caller fetched meanwhile is kept.
//
// The login is sent once, without retries and without logging, through this
// provider's own HTTP settings (never the Client's), bounded by their timeout.
// It follows no redirect to another scheme, host or port (its body holds the
// password): such a redirect fails the login. Neither the password nor the
// token ever appears in an error text.
class UsernamePasswordProvider final : public AuthProvider {
 public:
  // See NewUsernamePasswordProvider.
  UsernamePasswordProvider(std::string baseURL, std::string username, std::string password,
                           std::shared_ptr<const tolvane::HTTPClient> httpClient = nullptr,
                           std::shared_ptr<const Clock> clock = nullptr);
  // Ends a login in flight and waits for its thread.
  ~UsernamePasswordProvider() override;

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

  // Uses state.Token instead of logging in until state.Expiry, read on the wall
  // clock now and kept on the provider's clock from then on, for at most
  // kTokenLifetime; it replaces the cached token. An empty token or an Expiry
  // already past is ignored. A login running meanwhile replaces it when it
  // succeeds; a 401 drops it like any token.
  void SeedToken(const TokenState& state);

  // The token the next Attach would use without a login, with its expiry on
  // the wall clock now (for a login's token, about the wall time of the login
  // plus kTokenLifetime); nullopt when there is none: never logged in, expired,
  // empty, or dropped after a 401.
  [[nodiscard]] std::optional<TokenState> CurrentToken() const;

  // Fixed at construction.
  const std::string BaseURL;  // every trailing "/" removed
  const std::string Username;
  const std::string Password;
  const std::shared_ptr<const tolvane::HTTPClient> HTTPClient;  // used only for the login

  static constexpr std::chrono::hours kTokenLifetime{1};

 private:
  struct State;  // the token cache and the login in flight, shared with the login's thread (auth.cpp)
  struct Login;  // a login in flight and its outcome (auth.cpp)

  // The cached token while it is valid, else the outcome of the login that
  // runs now, started for this call when none does.
  [[nodiscard]] Result<std::string> getToken(const Context& ctx);

  const std::shared_ptr<State> state_;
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

#endif  // TOLVANE_CXX20
