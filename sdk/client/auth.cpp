// The authentication providers: the static token, and the login provider that
// fetches a token on a thread of its own, keeps it for the hour, shares one
// login among concurrent callers, drops the token that a 401 answered and
// takes or gives a token kept elsewhere.

#include "tolvane/v2/auth.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "internal/ascii.hpp"
#include "internal/http/body.hpp"
#include "internal/http/observe.hpp"
#include "internal/http/transport.hpp"
#include "internal/json/reader.hpp"
#include "internal/json/writer.hpp"
#include "internal/types_json.hpp"

namespace tolvane {
inline namespace v2 {
namespace {

// The login request; members in sorted key order, so "password" goes first.
struct loginRequest {
  std::string Password;
  std::string Username;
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
}  // namespace tolvane::internal::json

namespace tolvane {
inline namespace v2 {
namespace {

// What a login fails with when memory runs out; made without allocating.
constinit const PermanentError kOutOfMemoryValue{"out of memory"};
constinit const Error kOutOfMemory{kOutOfMemoryValue};

// The login request, with a request id of its own.
Result<Request> newLoginRequest(const std::string& baseURL, const std::string& username, const std::string& password) {
  auto body = internal::json::Marshal(loginRequest{password, username});
  if (!body) return Unexpected(body.error());
  Request req("POST", baseURL + "/api/v1/login", std::move(*body));
  req.SetHeader("Content-Type", "application/json");
  const internal::http::RequestIDDigits requestID = internal::http::NewRequestID();
  req.SetHeader("X-Request-Id", std::string_view(requestID.data(), requestID.size()));
  return req;
}

// The login exchange itself: the token of the answer, or why there is none.
Result<std::string> retrieveToken(const Context& ctx, const Request& req, const HTTPClient& settings) {
  // A refusal's reply is shown in the error, so only its start is kept.
  const internal::http::BodyLimit limit = [](long status) {
    return status == 200 ? internal::http::BodyPolicy{} : internal::http::BodyPolicy{kShownReply + 1};
  };
  auto resp = internal::http::SendOnce(ctx, req, settings, limit);
  if (!resp) return Unexpected(resp.error());

  internal::http::ReadResult read;
  if (resp->body) read = internal::http::ReadAll(*resp->body);
  resp->Close();
  if (read.err) return Unexpected(Errorf("error reading response body: {}", read.err.Message()));

  const long status = resp->StatusCode;
  if (status != 200) return Unexpected(Errorf("login failed with status {}: {}", status, shownReply(read.data)));

  internal::LoginAnswer answer;
  if (auto err = internal::json::Unmarshal(read.data, answer)) {
    return Unexpected(Errorf("error parsing JSON (status {}): {}", status, err.Message()));
  }
  return std::move(answer.Token);
}

}  // namespace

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

// What the provider shares with the thread of a login in flight: the thread
// holds it, never the provider, so it cannot outlive what it uses.
struct UsernamePasswordProvider::State {
  explicit State(std::shared_ptr<const Clock> c) : clock(std::move(c)) {}

  // Whether cachedToken may be used now; call with mu held.
  [[nodiscard]] bool tokenValid() const { return !cachedToken.empty() && clock->Now() < tokenExpiry; }
  // The login itself, on its own thread.
  void run(const std::shared_ptr<Login>& own, const Context& ctx, const Request& req,
           const tolvane::HTTPClient& settings) noexcept;

  const std::shared_ptr<const Clock> clock;  // measures the token's lifetime
  // Guards everything below; never held during a login. Taken before a
  // Login's mu when both are held.
  std::mutex mu;
  std::string cachedToken;  // empty: no token
  Clock::TimePoint tokenExpiry{};
  std::shared_ptr<Login> login;  // the login running now, if any
};

// One login: its thread, the callers that wait for it, and its outcome.
//
// Its thread is joined before anyone goes on with the outcome: by a caller
// still waiting when the login ends, so that nothing of the thread (the TLS
// library's per-thread cleanup, say) runs on into a process exit that the
// outcome leads to; or by the provider's destructor while the login runs.
// With neither, the thread detaches itself as it ends the login.
struct UsernamePasswordProvider::Login {
  CancelFunc cancel;  // ends the login's own context; set before its thread starts

  std::mutex mu;
  std::condition_variable changed;
  std::thread thread;  // set under State::mu before the thread can end the login
  int waiting = 0;     // callers counted in (under State::mu too) and not gone
  bool finished = false;
  bool joined = false;  // the thread has ended, joined by a waiting caller
  Result<std::string> outcome;

  // Waits for the outcome, or for ctx to end (nullopt then: its error is
  // ctx.Err()); the caller was counted in waiting.
  std::optional<Result<std::string>> Wait(const Context& ctx) {
    Context::Registration wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu);
      changed.notify_all();
    });
    std::unique_lock lock(mu);
    while (!finished) {
      if (ctx.Err()) {
        --waiting;
        return std::nullopt;
      }
      // A deadline that merely passes wakes nobody: look again now and then.
      auto step = std::chrono::milliseconds(50);
      if (auto deadline = ctx.Deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - ctx.GetClock()->Now());
        step = std::clamp(left, std::chrono::milliseconds(1), step);
      }
      changed.wait_for(lock, step);
    }
    // The thread has only to return now: the first caller here joins it, the
    // others wait for that.
    if (thread.joinable()) {
      std::thread ending = std::move(thread);
      lock.unlock();
      ending.join();
      lock.lock();
      joined = true;
      changed.notify_all();
    }
    changed.wait(lock, [this] { return joined; });
    return outcome;
  }
};

UsernamePasswordProvider::UsernamePasswordProvider(std::string baseURL, std::string username, std::string password,
                                                   std::shared_ptr<const tolvane::HTTPClient> httpClient,
                                                   std::shared_ptr<const Clock> clock)
    : BaseURL(TrimTrailingSlashes(std::move(baseURL))),
      Username(std::move(username)),
      Password(std::move(password)),
      // Default settings carry the 30-second timeout.
      HTTPClient(httpClient ? std::move(httpClient) : std::make_shared<const tolvane::HTTPClient>()),
      state_(std::make_shared<State>(clock ? std::move(clock) : SystemClock())) {}

UsernamePasswordProvider::~UsernamePasswordProvider() {
  // Nobody can use a token any more: a login in flight stops at once instead
  // of running to its timeout, and its thread is done before the process may
  // end. A login that has ended had its thread joined or detached.
  std::shared_ptr<Login> login;
  std::thread thread;
  {
    std::lock_guard lock(state_->mu);
    login = state_->login;
    if (login) {
      std::lock_guard own(login->mu);
      thread = std::move(login->thread);
    }
  }
  if (!login) return;
  login->cancel();
  if (thread.joinable()) thread.join();
}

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
  std::lock_guard lock(state_->mu);
  state_->cachedToken.clear();
  state_->tokenExpiry = {};
}

void UsernamePasswordProvider::OnUnauthorized(const Request& req) {
  const auto header = req.GetHeader("Authorization");
  if (!header || !header->starts_with(kBearer)) return;
  const std::string_view used = std::string_view(*header).substr(kBearer.size());
  std::lock_guard lock(state_->mu);
  if (state_->cachedToken.empty() || state_->cachedToken != used) return;
  state_->cachedToken.clear();
  state_->tokenExpiry = {};
}

void UsernamePasswordProvider::SeedToken(const TokenState& state) {
  const auto now = std::chrono::system_clock::now();
  if (state.Token.empty() || state.Expiry <= now) return;
  Clock::TimePoint::duration left = kTokenLifetime;
  if (state.Expiry < now + kTokenLifetime)
    left = std::chrono::duration_cast<Clock::TimePoint::duration>(state.Expiry - now);
  std::string token = state.Token;  // copied before the lock is taken
  std::lock_guard lock(state_->mu);
  state_->cachedToken.swap(token);
  state_->tokenExpiry = state_->clock->Now() + left;
}

std::optional<TokenState> UsernamePasswordProvider::CurrentToken() const {
  std::string token;
  Clock::TimePoint::duration left{};
  {
    std::lock_guard lock(state_->mu);
    const auto now = state_->clock->Now();
    if (state_->cachedToken.empty() || now >= state_->tokenExpiry) return std::nullopt;
    left = state_->tokenExpiry - now;
    token = state_->cachedToken;
  }
  return TokenState{std::move(token), std::chrono::system_clock::now() +
                                          std::chrono::duration_cast<std::chrono::system_clock::duration>(left)};
}

Result<std::string> UsernamePasswordProvider::getToken(const Context& ctx) {
  std::shared_ptr<Login> login;
  {
    std::lock_guard lock(state_->mu);
    if (state_->tokenValid()) return state_->cachedToken;
    login = state_->login;
    if (!login) {
      if (auto err = ctx.Err()) return Unexpected(err);  // no one left to log in for
      auto req = newLoginRequest(BaseURL, Username, Password);
      if (!req) return Unexpected(req.error());
      login = std::make_shared<Login>();
      auto [loginCtx, cancel] = WithCancel(Background());
      login->cancel = std::move(cancel);
      std::thread thread;
      try {
        thread = std::thread([state = state_, login, loginCtx = std::move(loginCtx), req = std::move(*req),
                              settings = HTTPClient] { state->run(login, loginCtx, req, *settings); });
      } catch (const std::system_error& e) {
        return Unexpected(Errorf("cannot start the login: {}", e.what()));
      }
      // The thread takes mu before it ends the login, so all is set first.
      login->thread = std::move(thread);
      state_->login = login;
    }
    // Counted while the login cannot end, so that it leaves its thread to us.
    std::lock_guard own(login->mu);
    ++login->waiting;
  }
  auto outcome = login->Wait(ctx);
  if (!outcome) return Unexpected(ctx.Err());
  return std::move(*outcome);
}

void UsernamePasswordProvider::State::run(const std::shared_ptr<Login>& own, const Context& ctx, const Request& req,
                                          const tolvane::HTTPClient& settings) noexcept {
  // Nothing may escape a thread (it would end the process).
  Result<std::string> token = Unexpected(Error(kOutOfMemory));
  std::string cached;
  try {
    token = retrieveToken(ctx, req, settings);
    if (token) cached = *token;
  } catch (const std::bad_alloc&) {
    token = Unexpected(Error(kOutOfMemory));
  }
  {
    std::lock_guard lock(mu);
    if (token) {  // a failed login leaves the cache as it was
      cachedToken.swap(cached);
      // Read after the login returned, so a slow login does not eat into the hour.
      tokenExpiry = clock->Now() + kTokenLifetime;
    }
    login.reset();
    std::lock_guard ownLock(own->mu);
    own->outcome = std::move(token);
    own->finished = true;
    // Nobody to join this thread: no caller waits, and the destructor has not
    // taken it.
    if (own->waiting == 0 && own->thread.get_id() == std::this_thread::get_id()) own->thread.detach();
  }
  own->changed.notify_all();
}

}  // namespace v2
}  // namespace tolvane
