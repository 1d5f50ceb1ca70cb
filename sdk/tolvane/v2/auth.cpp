// The authentication providers: the static token, and the login provider that
// fetches a token, keeps it for the hour, shares one login among concurrent
// callers and drops the token that a 401 answered.

#include "tolvane/v2/auth.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/ascii.hpp"
#include "internal/http/body.hpp"
#include "internal/http/observe.hpp"
#include "internal/http/transport.hpp"
#include "internal/json/reader.hpp"
#include "internal/json/writer.hpp"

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

// How much of a refused login's reply its error shows.
constexpr std::size_t kShownReply = 4096;

// The reply as a login error shows it: its first kShownReply bytes (never
// cutting a UTF-8 sequence in two), marked when there was more.
std::string shownReply(std::string reply) {
  if (reply.size() <= kShownReply) return reply;
  std::size_t cut = kShownReply;
  while (cut > 0 && (static_cast<unsigned char>(reply[cut]) & 0xC0) == 0x80) --cut;
  reply.resize(cut);
  reply += " [reply cut at 4 KiB]";
  return reply;
}

constexpr std::string_view kBearer = "Bearer ";

// SetHeader's place for "Authorization", its value then written there, so
// that the token is copied once, into the header the request keeps.
void setBearer(Request& req, const std::string& token) {
  if (token.empty()) return;
  req.SetHeader("Authorization", {});
  for (auto& [name, value] : req.Header) {
    if (internal::equalFoldASCII(name, "Authorization")) {
      value.reserve(kBearer.size() + token.size());
      value.append(kBearer).append(token);
      return;
    }
  }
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

void UsernamePasswordProvider::OnUnauthorized(const Request& req) {
  const auto header = req.GetHeader("Authorization");
  if (!header || !header->starts_with(kBearer)) return;
  const std::string_view used = std::string_view(*header).substr(kBearer.size());
  std::lock_guard lock(mu);
  if (cachedToken.empty() || cachedToken != used) return;
  cachedToken.clear();
  tokenExpiry = {};
}

bool UsernamePasswordProvider::tokenValid() const { return !cachedToken.empty() && clock_->Now() < tokenExpiry; }

// The outcome of one login, for the callers that wait for it.
struct UsernamePasswordProvider::Login {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;  // it ended with its own caller's context: the waiters log in anew
  Result<std::string> outcome;

  void Finish(const Result<std::string>& result, bool ownContextEnded) {
    {
      std::lock_guard lock(mu);
      outcome = result;
      abandoned = ownContextEnded;
      finished = true;
    }
    done.notify_all();
  }

  // Waits for the outcome, or for ctx to end (nullopt then: its error is ctx.Err()).
  std::optional<Result<std::string>> Wait(const Context& ctx) {
    Context::Registration wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu);
      done.notify_all();
    });
    std::unique_lock lock(mu);
    while (!finished) {
      if (ctx.Err()) return std::nullopt;
      // A deadline that merely passes wakes nobody: look again now and then.
      auto step = std::chrono::milliseconds(50);
      if (auto deadline = ctx.Deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - ctx.GetClock()->Now());
        step = std::clamp(left, std::chrono::milliseconds(1), step);
      }
      done.wait_for(lock, step);
    }
    return outcome;
  }
};

Result<std::string> UsernamePasswordProvider::getToken(const Context& ctx) {
  for (;;) {
    std::shared_ptr<Login> login;
    bool mine = false;
    {
      std::lock_guard lock(mu);
      if (tokenValid()) return cachedToken;
      if (!login_) {
        login_ = std::make_shared<Login>();
        mine = true;
      }
      login = login_;
    }
    if (!mine) {
      auto outcome = login->Wait(ctx);
      if (!outcome) return Unexpected(ctx.Err());
      bool abandoned = false;
      {
        std::lock_guard lock(login->mu);
        abandoned = login->abandoned;
      }
      if (abandoned) continue;
      return *outcome;
    }

    auto token = retrieveToken(ctx);
    {
      std::lock_guard lock(mu);
      if (token) {  // a failed login leaves the cache as it was
        cachedToken = *token;
        // Read after the login returned, so a slow login does not eat into the hour.
        tokenExpiry = clock_->Now() + kTokenLifetime;
      }
      login_.reset();
    }
    login->Finish(token, !token && static_cast<bool>(ctx.Err()));
    return token;
  }
}

Result<std::string> UsernamePasswordProvider::retrieveToken(const Context& ctx) const {
  auto body = internal::json::Marshal(loginRequest{Password, Username});
  if (!body) return Unexpected(body.error());

  Request req("POST", BaseURL + "/api/v1/login", std::move(*body));
  req.SetHeader("Content-Type", "application/json");
  const internal::http::RequestIDDigits requestID = internal::http::NewRequestID();
  req.SetHeader("X-Request-Id", std::string_view(requestID.data(), requestID.size()));

  // A refusal's reply is shown in the error, so only its start is kept.
  const internal::http::BodyLimit limit = [](long status) {
    return status == 200 ? internal::http::BodyPolicy{} : internal::http::BodyPolicy{kShownReply + 1};
  };
  auto resp = internal::http::SendOnce(ctx, req, *HTTPClient, limit);
  if (!resp) return Unexpected(resp.error());

  internal::http::ReadResult read;
  if (resp->body) read = internal::http::ReadAll(*resp->body);
  resp->Close();
  if (read.err) return Unexpected(Errorf("error reading response body: {}", read.err.Message()));

  const long status = resp->StatusCode;
  if (status != 200) return Unexpected(Errorf("login failed with status {}: {}", status, shownReply(read.data)));

  loginResponse answer;
  if (auto err = internal::json::Unmarshal(read.data, answer)) {
    return Unexpected(Errorf("error parsing JSON (status {}): {}", status, err.Message()));
  }
  return std::move(answer.Token);
}

}  // namespace v2
}  // namespace tolvane
