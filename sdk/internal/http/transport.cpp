// The retrying transport: headers and credentials set once per call, the
// logged request and response, the attempt loop with its back-off, and
// SendOnce for the login.
//
// Who owns what: a transport owns its session, one of its own or one taken
// from a Client's kept sessions and given back when the transport goes away.
// The retry settings, HTTP settings, provider, logger and observer it borrows
// from the Client whose operation made it (the Client outlives the operation
// and is not changed during it), or, made by NewTransport, from copies that
// it holds as their owner.

#include "internal/http/transport.hpp"

#include "internal/http/observe.hpp"
#include "internal/http/session.hpp"
#include "internal/http/session_pool.hpp"
#include "internal/json/indent.hpp"
#include "internal/random.hpp"
#include "tolvane/v2/auth.hpp"
#include "tolvane/v2/duration.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tolvane::internal::http {

namespace {

// Before a retry, and when giving up, at most this much of a failed response
// is read, never the whole body.
constexpr std::size_t kDrainLimit = 4096;
// A body nobody reads (one that a retry follows, one the operation does not
// use, whatever its status) is drained: at most kDrainLimit bytes, for at most
// this long after the headers. One read whole leaves its connection reusable.
constexpr std::chrono::milliseconds kDrainTime{200};
constexpr BodyPolicy kDrained{kDrainLimit, kDrainTime};
// The body of an error status is kept up to this for the APIError, and read
// for at most this long after the headers: a body that trickles in does not
// hold the call, and what came in time is kept.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;
constexpr std::chrono::milliseconds kErrorBodyTime{2'000};

bool isRetryableStatus(const RetryOptions& opts, long status) {
  return std::find(opts.RetryableHTTPStatusCodes.begin(), opts.RetryableHTTPStatusCodes.end(), status) !=
         opts.RetryableHTTPStatusCodes.end();
}

// Reads what is left of at most kDrainLimit bytes and closes the body; a read
// failure is only logged. The bytes read are kept in kept when it is given.
void drainBody(Response& resp, Logger* log, std::string* kept = nullptr) {
  if (!resp.body) return;
  char buf[kDrainLimit];
  std::size_t total = 0;
  while (total < kDrainLimit) {
    auto n = resp.body->Read(buf, kDrainLimit - total);
    if (!n) {
      if (log != nullptr) Logf(*log, "[ERR] error reading response body: {}", n.error());
      break;
    }
    if (*n == 0) break;
    if (kept != nullptr) kept->append(buf, *n);
    total += *n;
  }
  resp.Close();
}

// The error of a call that ran out of retries on a retryable status: its text
// is the give-up message alone, and the last response's error (an APIError)
// is its cause, for As<APIError>.
class GiveUpError final : public ErrorValue {
 public:
  GiveUpError(std::string text, Error reason) : text_(std::move(text)), reason_(std::move(reason)) {}
  std::string Message() const override { return text_; }
  const Error* Cause() const override { return &reason_; }

 private:
  std::string text_;
  Error reason_;
};

}  // namespace

std::chrono::nanoseconds Backoff(const RetryOptions& opts, std::int64_t attemptNum, double random) {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  constexpr Rep kMin = std::numeric_limits<Rep>::min();
  constexpr double kTwo63 = 9223372036854775808.0;

  // The power is truncated to a whole factor before it multiplies the delay.
  double mult = std::trunc(std::pow(opts.Multiplier, static_cast<double>(attemptNum)));
  Rep factor = 0;  // a NaN power (a negative multiplier's root, say) waits nothing
  if (mult >= kTwo63) {
    factor = kMax;
  } else if (mult <= -kTwo63) {
    factor = kMin;
  } else if (!std::isnan(mult)) {
    factor = static_cast<Rep>(mult);
  }
  // A product beyond the range of nanoseconds is clamped rather than wrapped,
  // so a large attempt number still waits MaxDelay.
  Rep sleep = 0;
  const Rep initial = opts.InitialDelay.count();
  if (__builtin_mul_overflow(initial, factor, &sleep)) sleep = (initial < 0) != (factor < 0) ? kMin : kMax;
  sleep = std::min(sleep, opts.MaxDelay.count());

  // The jitter comes after the cap, so a wait may exceed MaxDelay by a tenth.
  auto jitter = static_cast<Rep>(std::trunc(static_cast<double>(sleep) * random * 0.1));
  Rep wait = 0;
  if (__builtin_add_overflow(sleep, jitter, &wait)) wait = jitter > 0 ? kMax : kMin;
  return std::chrono::nanoseconds(wait);
}

bool ShouldRetry(const RetryOptions& opts, const Response* resp, const Error& transportErr) {
  if (transportErr) return true;
  return resp != nullptr && isRetryableStatus(opts, resp->StatusCode);
}

namespace {

// A transport without settings of its own still bounds every attempt by the
// default timeout, so no call can hang forever.
const HTTPClient& settingsOrDefaults(const HTTPClient* settings) {
  static const HTTPClient kDefaults;
  return settings != nullptr ? *settings : kDefaults;
}

}  // namespace

Transport::Transport(TransportParts parts)
    : owner_(std::move(parts.Owner)),
      RetryOpts(parts.RetryOpts),
      authProvider(parts.Auth),
      logger(parts.Log),
      observer_(parts.Observer),
      kept_(parts.Kept),
      session_(kept_ != nullptr ? kept_->Take(settingsOrDefaults(parts.Settings))
                                : std::make_unique<Session>(settingsOrDefaults(parts.Settings))) {}

// The session moves with the transport; the one moved from has none to give back.
Transport::Transport(Transport&& other) noexcept = default;

// A kept session goes back for the next operation, its connections open.
Transport::~Transport() {
  if (kept_ != nullptr && session_) kept_->Give(std::move(session_));
}

Logger* Transport::retryLog() const {
  if (logger == nullptr) return nullptr;
  return retryLogger_ ? retryLogger_.get() : DefaultLogger().get();
}

Result<Response> Transport::send(const Context& ctx, const Request& req, const std::string& shownURL, ReplyBody reply,
                                 CallWatch& watch) {
  Logger* log = retryLog();
  const std::string& method = req.Method;
  if (log != nullptr) Logf(*log, "[DEBUG] {} {}", method, shownURL);

  // What is read of a body is chosen by its status as the headers end: one
  // that a retry follows, and one the operation does not use, is only
  // drained; the body of an error status, and the last retryable one (the
  // give-up error shows its start), is read for a bounded time. (Two
  // captures: std::function holds a lambda of two pointers in place, and a
  // third would cost an allocation per call.)
  struct {
    std::int64_t Attempt = 0;  // the one running, from 0
    ReplyBody Reply;
  } call{0, reply};
  const BodyLimit limit = [this, &call](long status) -> BodyPolicy {
    if (isRetryableStatus(RetryOpts, status)) {
      return call.Attempt < RetryOpts.MaxRetries ? kDrained : BodyPolicy{kDrainLimit, kErrorBodyTime};
    }
    if (status == 404 && handles404_) return kDrained;
    if (status >= 400) return {kErrorBodyLimit, kErrorBodyTime};
    if (call.Reply == ReplyBody::Ignored) return kDrained;
    return {};
  };

  // Every way out but a returned response closes the pooled connections.
  struct CloseIdleOnExit {
    Session* session;
    ~CloseIdleOnExit() {
      if (session != nullptr) session->CloseIdleConnections();
    }
  } closeIdle{session_.get()};

  for (;; ++call.Attempt) {
    const std::int64_t attempt = call.Attempt;
    watch.BeforeAttempt();
    Result<Response> result = session_->Perform(ctx, req, limit, watch.Sizes(), Session::HeaderCheck::Made);
    // Every transport error is retried, so a result that is not is a response.
    const bool retried = ShouldRetry(RetryOpts, result ? &*result : nullptr, result ? Error() : result.error());
    // An attempt that the context ended is not retried: whatever the wait,
    // it would end at once.
    const Error ctxErr = retried && !result ? ctx.Err() : Error();
    const std::int64_t remain = RetryOpts.MaxRetries - attempt;
    // The wait is known before the observer hears of the attempt, which it tells.
    std::optional<std::chrono::nanoseconds> wait;
    if (retried && !ctxErr && remain > 0) wait = Backoff(RetryOpts, attempt, UniformRandom());
    watch.AfterAttempt(attempt + 1, result, wait);
    if (!retried) {
      closeIdle.session = nullptr;
      return result;
    }
    if (!result) {
      if (log != nullptr) Logf(*log, "[ERR] {} {} request failed: {}", method, shownURL, result.error());
      if (ctxErr) return Unexpected(ctxErr);
    }
    if (!wait) return giveUp(result, attempt + 1, method, shownURL, log);
    if (result) drainBody(*result, log);

    if (log != nullptr) {
      std::string desc = result ? fmt::format("{} {} (status: {})", method, shownURL, result->StatusCode)
                                : fmt::format("{} {}", method, shownURL);
      Logf(*log, "[DEBUG] {}: retrying in {} ({} left)", desc, FormatDuration(*wait), remain);
    }
    if (Error err = ctx.Sleep(*wait)) return Unexpected(err);
  }
}

Result<Response> Transport::giveUp(Result<Response>& last, std::int64_t attempts, const std::string& method,
                                   const std::string& shownURL, Logger* log) const {
  std::string text = fmt::format("{} {} giving up after {} attempt(s)", method, shownURL, attempts);
  if (!last) return Unexpected(Wrap(std::move(text), last.error()));
  if (statusError_ == nullptr) {
    drainBody(*last, log);
    return Unexpected(NewError(std::move(text)));
  }
  std::string body;
  drainBody(*last, log, &body);
  Error reason = statusError_(operation_, last->StatusCode, std::move(body));
  return Unexpected(Error(std::make_shared<GiveUpError>(std::move(text), std::move(reason))));
}

Result<Response> Transport::CallEncoded(const Context& ctx, std::string_view method, std::string url,
                                        std::optional<std::string> body, ReplyBody reply) {
  Request req(std::string(method), std::move(url), std::move(body));
  if (req.Method.empty()) req.Method = "GET";
  if (Error err = session_->Validate(req)) return Unexpected(Wrap("failed to create request", err));

  // Set once per call: every attempt carries the same headers and credentials.
  req.Header.reserve(4);  // these three and the credentials, in one allocation
  // The list is empty yet, so these are added without looking for earlier values.
  req.Header.emplace_back("Content-Type", "application/json");
  req.Header.emplace_back("Accept", "application/json");
  // One id for every attempt, so that the controller's logs tie retries together.
  const RequestIDDigits requestIDDigits = NewRequestID();
  const std::string_view requestID(requestIDDigits.data(), requestIDDigits.size());
  req.Header.emplace_back("X-Request-Id", requestID);
  if (authProvider) {
    if (Error err = authProvider->Attach(ctx, req)) return Unexpected(Wrap("failed to attach auth", err));
  }
  // A header no attempt could send (a token with a line break, say) fails
  // the call before anything is logged or sent, as a bad URL does; the
  // attempts send the headers as checked here.
  if (Error err = Session::CheckHeaders(req)) return Unexpected(Wrap("failed to create request", err));

  // The session keeps the parsed URL for as long as the call.
  const std::string& shownURL = session_->ShownURL();
  Logger* log = logger;
  if (log != nullptr) {
    Logf(*log, "=== HTTP REQUEST ===");
    Logf(*log, "{} {}", req.Method, shownURL);
    if (req.Body && !req.Body->empty()) {
      if (auto indented = json::Indent(*req.Body)) {
        Logf(*log, "Request Body:\n{}", *indented);
      } else {
        Logf(*log, "Request Body: {}", *req.Body);
      }
    }
  }

  CallWatch watch(observer_,
                  CallStart{.Operation = operation_, .Method = req.Method, .URL = shownURL, .RequestID = requestID});
  watch.Started();
  auto resp = send(ctx, req, shownURL, reply, watch);
  watch.Ended(resp);
  if (!resp) return Unexpected(Wrap("HTTP request failed", resp.error()));
  // The provider learns that the credentials it attached were refused.
  if (resp->StatusCode == 401 && authProvider) authProvider->OnUnauthorized(req);

  if (log != nullptr) {
    Logf(*log, "=== HTTP RESPONSE ===");
    Logf(*log, "{} {} -> {}", req.Method, shownURL, resp->StatusCode);
  }
  return resp;
}

std::unique_ptr<Transport> NewTransport(RetryOptions opts, std::shared_ptr<AuthProvider> auth,
                                        std::shared_ptr<Logger> logger, std::shared_ptr<const HTTPClient> settings,
                                        std::shared_ptr<SessionPool> kept, std::shared_ptr<CallObserver> observer) {
  // The transport holds the copies as the owner of its parts.
  struct Copies {
    RetryOptions RetryOpts;
    std::shared_ptr<AuthProvider> Auth;
    std::shared_ptr<Logger> Log;
    std::shared_ptr<const HTTPClient> Settings;
    std::shared_ptr<SessionPool> Kept;
    std::shared_ptr<CallObserver> Observer;
  };
  auto copies = std::make_shared<const Copies>(Copies{std::move(opts), std::move(auth), std::move(logger),
                                                      std::move(settings), std::move(kept), std::move(observer)});
  return std::make_unique<Transport>(TransportParts{.RetryOpts = copies->RetryOpts,
                                                    .Auth = copies->Auth.get(),
                                                    .Log = copies->Log.get(),
                                                    .Settings = copies->Settings.get(),
                                                    .Kept = copies->Kept.get(),
                                                    .Observer = copies->Observer.get(),
                                                    .Owner = copies});
}

Result<Response> SendOnce(const Context& ctx, const Request& req, const HTTPClient& settings,
                          const BodyLimit& limit) {
  // The body holds a password: it goes to the origin it was meant for, or nowhere.
  PoolSettings pool;
  pool.CrossOriginRedirects = false;
  Session session(settings, pool);
  if (Error err = session.Validate(req)) return Unexpected(err);
  return session.Perform(ctx, req, limit);
}

}  // namespace tolvane::internal::http
