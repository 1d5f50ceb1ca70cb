// The retrying transport: headers and credentials set once per call, the
// logged request and response, what the attempt loop does around each
// attempt, and SendOnce for the login.
//
// Who owns what: a transport owns its session, one of its own or one taken
// from a Client's kept sessions and given back when the transport goes away.
// The retry settings, HTTP settings, provider, logger and observer it borrows
// from the Client whose operation made it (the Client outlives the operation
// and is not changed during it), or, made by NewTransport, from copies that
// it holds as their owner.

#include "internal/http/transport.hpp"

#include "internal/http/observe.hpp"
#include "internal/http/retry_loop.hpp"
#include "internal/http/session.hpp"
#include "internal/http/session_pool.hpp"
#include "internal/http/validated_request.hpp"
#include "internal/json/indent.hpp"
#include "tolvane/v2/auth_provider.hpp"
#include "tolvane/v2/duration.hpp"

#include <cstdint>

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

Result<Response> Transport::send(const Context& ctx, const ValidatedRequest& req, ReplyBody reply, CallWatch& watch) {
  // The retrying client writes its lines to the standard logger, and only
  // while the transport has a logger.
  Logger* log = logger != nullptr ? DefaultLogger().get() : nullptr;
  const std::string& method = req.Get().Method;
  const std::string& shownURL = req.ShownURL();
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
    if (IsRetryableStatus(RetryOpts, status)) {
      return call.Attempt < RetryOpts.MaxRetries ? kDrained : BodyPolicy{kDrainLimit, kErrorBodyTime};
    }
    if (status == 404 && handles404_) return kDrained;
    if (status >= 400) return {kErrorBodyLimit, kErrorBodyTime};
    if (call.Reply == ReplyBody::Ignored) return kDrained;
    return {};
  };

  auto attempt = [&](std::int64_t n) {
    call.Attempt = n;
    watch.BeforeAttempt();
    return session_->Perform(ctx, req, limit, watch.Sizes());
  };
  // Told of every attempt before the loop waits or ends; the wait is known
  // before the observer hears of the attempt, which it tells.
  auto seen = [&](Result<Response>& result, const AttemptVerdict& v) {
    watch.AfterAttempt(v.Attempt, result, v.Wait);
    if (!v.Retryable) return;
    if (!result && log != nullptr) Logf(*log, "[ERR] {} {} request failed: {}", method, shownURL, result.error());
    if (!v.Wait) return;
    if (result) drainBody(*result, log);
    if (log != nullptr) {
      std::string desc = result ? fmt::format("{} {} (status: {})", method, shownURL, result->StatusCode)
                                : fmt::format("{} {}", method, shownURL);
      Logf(*log, "[DEBUG] {}: retrying in {} ({} left)", desc, FormatDuration(*v.Wait),
           RetryOpts.MaxRetries - (v.Attempt - 1));
    }
  };
  RetryEnd end = RetryLoop(RetryOpts, ctx, attempt, seen);
  // Every way out but a returned response closes the pooled connections.
  if (!end.Last || end.Exhausted) session_->CloseIdleConnections();
  if (end.Exhausted) return giveUp(end.Last, end.Attempts, method, shownURL, log);
  return std::move(end.Last);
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
  // A request no attempt could send fails before credentials are fetched for it.
  if (auto checked = session_->Validate(req); !checked) {
    return Unexpected(Wrap("failed to create request", checked.error()));
  }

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
  // Checked again as it goes out: a header no attempt could send (a token
  // with a line break, say) fails the call before anything is logged or
  // sent, as a bad URL does. The URL's check is a lookup now.
  auto valid = session_->Validate(req);
  if (!valid) return Unexpected(Wrap("failed to create request", valid.error()));

  const std::string& shownURL = valid->ShownURL();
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
  auto resp = send(ctx, *valid, reply, watch);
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
  auto valid = session.Validate(req);
  if (!valid) return Unexpected(valid.error());
  return session.Perform(ctx, *valid, limit);
}

}  // namespace tolvane::internal::http
