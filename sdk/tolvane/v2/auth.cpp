#include "tolvane/v2/auth.hpp"

#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "internal/http/body.hpp"
#include "internal/http/transport.hpp"
#include "internal/json/json.hpp"

namespace tolvane {
inline namespace v2 {
namespace {

// The login request; members in sorted key order, so "password" goes first.
struct loginRequest {
  std::string Password;
  std::string Username;
};

// The part of the login answer we use; other members are ignored.
struct loginResponse {
  std::string Token;
};

void setBearer(Request& req, const std::string& token) {
  if (!token.empty()) req.SetHeader("Authorization", "Bearer " + token);
}

}  // namespace
}  // namespace v2
}  // namespace tolvane

namespace tolvane::internal::json {
template <>
struct Fields<tolvane::loginRequest> {
  static constexpr auto value = std::make_tuple(Field("password", &tolvane::loginRequest::Password),
                                                Field("username", &tolvane::loginRequest::Username));
};
template <>
struct Fields<tolvane::loginResponse> {
  static constexpr auto value = std::make_tuple(Field("token", &tolvane::loginResponse::Token));
};
}  // namespace tolvane::internal::json

namespace tolvane {
inline namespace v2 {

std::string TrimTrailingSlashes(std::string baseURL) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  return baseURL;
}

Error NoAuthProvider::Attach(const Context& /*ctx*/, Request& /*req*/) { return {}; }

Error StaticTokenProvider::Attach(const Context& /*ctx*/, Request& req) {
  setBearer(req, Token);
  return {};
}

std::shared_ptr<StaticTokenProvider> NewStaticTokenProvider(std::string token) {
  return std::make_shared<StaticTokenProvider>(std::move(token));
}

UsernamePasswordProvider::UsernamePasswordProvider(std::string baseURL, std::string username, std::string password,
                                                   std::shared_ptr<const tolvane::HTTPClient> httpClient,
                                                   std::shared_ptr<const Clock> clock)
    : BaseURL(TrimTrailingSlashes(std::move(baseURL))),
      Username(std::move(username)),
      Password(std::move(password)),
      // Default settings carry the 30-second timeout.
      HTTPClient(httpClient ? std::move(httpClient) : std::make_shared<const tolvane::HTTPClient>()),
      clock_(clock ? std::move(clock) : SystemClock()) {}

std::shared_ptr<UsernamePasswordProvider> NewUsernamePasswordProvider(
    std::string baseURL, std::string username, std::string password,
    std::shared_ptr<const tolvane::HTTPClient> httpClient, std::shared_ptr<const Clock> clock) {
  return std::make_shared<UsernamePasswordProvider>(std::move(baseURL), std::move(username), std::move(password),
                                                    std::move(httpClient), std::move(clock));
}

Error UsernamePasswordProvider::Attach(const Context& ctx, Request& req) {
  auto token = getToken(ctx);
  if (!token) return Wrap("failed to get token", token.error());
  setBearer(req, *token);
  return {};
}

void UsernamePasswordProvider::InvalidateToken() {
  std::unique_lock lock(mu);
  cachedToken.clear();
  tokenExpiry = {};
}

bool UsernamePasswordProvider::tokenValid() const { return !cachedToken.empty() && clock_->Now() < tokenExpiry; }

Result<std::string> UsernamePasswordProvider::getToken(const Context& ctx) {
  // A login in progress holds the lock for up to its own timeout; a caller
  // whose context ends first stops waiting then. (Tried and retried rather
  // than a timed wait: ThreadSanitizer does not see the clock-based rwlock
  // waits that libstdc++ uses for those, and reports false races.)
  auto acquire = [&ctx](auto& lock) -> Error {
    while (!lock.try_lock()) {
      if (auto err = ctx.Err()) return err;
      std::this_thread::sleep_for(kLockPoll);
    }
    return {};
  };
  {
    std::shared_lock lock(mu, std::defer_lock);
    if (auto err = acquire(lock)) return Unexpected(err);
    if (tokenValid()) return cachedToken;
  }
  std::unique_lock lock(mu, std::defer_lock);
  if (auto err = acquire(lock)) return Unexpected(err);
  // Another caller may have logged in while we waited for the lock.
  if (tokenValid()) return cachedToken;
  auto token = retrieveToken(ctx);
  if (!token) return token;  // the cache stays as it was
  cachedToken = std::move(*token);
  // Read after the login returned, so a slow login does not eat into the hour.
  tokenExpiry = clock_->Now() + kTokenLifetime;
  return cachedToken;
}

Result<std::string> UsernamePasswordProvider::retrieveToken(const Context& ctx) const {
  auto body = internal::json::Marshal(loginRequest{Password, Username});
  if (!body) return Unexpected(body.error());

  Request req("POST", BaseURL + "/api/v1/login", std::move(*body));
  req.SetHeader("Content-Type", "application/json");

  auto resp = internal::http::SendOnce(ctx, req, *HTTPClient);
  if (!resp) return Unexpected(resp.error());

  internal::http::ReadResult read;
  if (resp->body) read = internal::http::ReadAll(*resp->body);
  resp->Close();
  if (read.err) return Unexpected(Errorf("error reading response body: {}", read.err.Message()));

  const long status = resp->StatusCode;
  if (status != 200) return Unexpected(Errorf("login failed with status {}: {}", status, read.data));

  loginResponse answer;
  if (auto err = internal::json::Unmarshal(read.data, answer)) {
    return Unexpected(Errorf("error parsing JSON (status {}): {}", status, err.Message()));
  }
  return std::move(answer.Token);
}

}  // namespace v2
}  // namespace tolvane
