#pragma once
// The libcurl binding: one connection pool and the single attempt of a request
// over it, bounded by the context (cancellation wakes the poll at once) and by
// the per-attempt timeout of the HTTP settings. A session may also share a
// Client's HTTP/2 pool, where the attempts of concurrent sessions multiplex.

#include <memory>
#include <string>

#include "internal/http/body.hpp"
#include "internal/http/pool_settings.hpp"
#include "internal/http/proxy.hpp"
#include "internal/http/validated_request.hpp"
#include "tolvane/v2/context.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/http.hpp"

namespace tolvane::internal::http {

class ConnectionShare;  // trust.hpp
class EasyHandle;       // easy_handle.hpp
class MultiLoop;        // multi_loop.hpp
class MultiplexLane;    // multiplex_lane.hpp
class Redirects;        // redirects.hpp
struct TransferSizes;   // observe.hpp

// One connection pool (a libcurl multi handle) and the easy handle that every
// attempt reuses, so an attempt can ride on the connection of the one before.
// Used by one thread at a time; only a context's cancellation reaches in from
// another thread, to wake the poll, and a shared pool's loop may be driven by
// the thread of another session.
class Session {
 public:
  explicit Session(HTTPClient settings, PoolSettings pool = {}, ProxyConfig proxy = ProxyConfig::FromEnvironment());
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The checks a request must pass before it is sent (ValidateRequest), with
  // the URL the session checked last kept for the next.
  [[nodiscard]] Result<ValidatedRequest> Validate(const Request& req) { return ValidateRequest(req, checked_); }

  // Sends req once. The result is a response (its body buffered and open; when
  // the transfer broke off after the headers, a CutOffBody that ends in the
  // transfer's error) or an error: the context's own error once ctx has ended,
  // otherwise "{method} {redacted url}: {libcurl's text}". Once any byte of
  // the request went out on a kept connection that then ended without an
  // answer, the request is not sent again on a new one (the attempt fails as
  // on a new connection: "Empty reply from server", say); a kept connection
  // found dead before that is replaced within the attempt. Every request
  // carries "User-Agent: tolvane/{version}" unless req has a User-Agent. When
  // sizes is given, it receives the bytes the attempt sent and received.
  [[nodiscard]] Result<Response> Perform(const Context& ctx, const ValidatedRequest& req,
                                         const BodyLimit& limit = nullptr, TransferSizes* sizes = nullptr);

  // Closes every connection of the session's own pool now (a shared pool's
  // connections serve other sessions too, and stay).
  void CloseIdleConnections();

  // From now on, attempts to an origin that answered over HTTP/2 run on
  // lane's shared pool (null: every attempt on the session's own).
  void ShareMultiplexed(std::shared_ptr<MultiplexLane> lane);
  [[nodiscard]] const std::shared_ptr<MultiplexLane>& Multiplexed() const { return lane_; }
  // The user's settings the session was made with.
  [[nodiscard]] const HTTPClient& Settings() const { return settings_; }

 private:
  struct Attempt;
  struct HopResult;
  // One hop's transfer: choose the pool, configure the handle, run it, make the response.
  [[nodiscard]] Result<HopResult> transfer(const Attempt& a, const Redirects& hops);

  HTTPClient settings_;
  PoolSettings pool_;
  ProxyConfig proxy_;
  std::string caBlob_;  // CAFile's contents and CAPem: the anchors of this trust
  Error caErr_;         // CAFile could not be read
  std::shared_ptr<const CheckedURL> checked_;  // the URL of the last Validate
  ConnectionShare* share_ = nullptr;           // TLS sessions, name lookups and trust anchors of this trust
  std::unique_ptr<EasyHandle> easy_;           // every attempt's, taken with the first
  std::unique_ptr<MultiLoop> own_;             // the session's own pool, made with its first attempt
  std::shared_ptr<MultiplexLane> lane_;
};

}  // namespace tolvane::internal::http
