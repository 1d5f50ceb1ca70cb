#pragma once
// The libcurl binding: one connection pool and the single attempt of a request
// over it, bounded by the context (cancellation wakes the poll at once) and by
// the per-attempt timeout of the HTTP settings. A session may also share a
// Client's HTTP/2 pool, where the attempts of concurrent sessions multiplex.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "internal/http/body.hpp"
#include "internal/http/proxy.hpp"
#include "tolvane/v2/context.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/http.hpp"

namespace tolvane::internal::http {

// The fixed settings of a connection pool. The defaults are the ones every
// transport uses; tests shorten them.
struct PoolSettings {
  // Name lookup, TCP connect and TLS handshake of a new connection together.
  std::chrono::milliseconds ConnectTimeout{30'000};
  // From the established TCP connection to the end of the TLS handshake (0: no
  // bound of its own). libcurl has no such option; Session watches it itself.
  std::chrono::milliseconds TLSHandshakeTimeout{10'000};
  // Idle time before the first TCP keep-alive probe, and between probes.
  std::chrono::seconds KeepAlive{30};
  // A connection idle for longer is not reused.
  std::chrono::seconds IdleConnTimeout{90};
  // Size of the pool's connection cache, all hosts together.
  long MaxIdleConns = 100;
  // How long a body announced with "Expect: 100-continue" waits for the interim answer.
  std::chrono::milliseconds ExpectContinueTimeout{1'000};
  // Redirects followed before an attempt fails.
  long MaxRedirects = 10;
  // false: a redirect to another scheme, host or port fails the attempt (for
  // a request whose body holds a password). A redirect from https to http
  // fails it always.
  bool CrossOriginRedirects = true;
};

class ConnectionShare;  // trust.hpp
struct TransferSizes;    // observe.hpp
class MultiLoop;         // multi_loop.hpp
class MultiplexLane;     // multiplex_lane.hpp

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

  // The checks a request must pass before it is sent: a method token (empty
  // means GET) and a URL that parses (one without a valid scheme parses, and
  // fails each attempt instead) with neither a query nor a fragment
  // (CheckRequestURL). The error reads `parse "{redacted url}": {reason}`,
  // CheckRequestURL's, or `invalid method "{method}"`. Keeps what it checked
  // for the attempts that follow (Perform checks a different request itself).
  [[nodiscard]] Error Validate(const Request& req);
  // The URL that Validate passed last, as errors show it (its password hidden).
  [[nodiscard]] const std::string& ShownURL() const;
  // The check of the request's headers: every name a token, no value with a
  // control character but the tab (a line break would let a value add headers
  // of its own). The error reads `invalid header field name "{name}"` or
  // `invalid header field value for "{name}"`. Perform makes it too, unless
  // its caller made it for every attempt of a call at once.
  [[nodiscard]] static Error CheckHeaders(const Request& req);
  // Whether Perform makes CheckHeaders, or its caller made it on req as it is.
  enum class HeaderCheck { Make, Made };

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
  // check: see HeaderCheck.
  [[nodiscard]] Result<Response> Perform(const Context& ctx, const Request& req, const BodyLimit& limit = nullptr,
                                         TransferSizes* sizes = nullptr, HeaderCheck check = HeaderCheck::Make);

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
  struct Hop;
  struct HopResult;
  struct HopState;
  // One hop's transfer: configure the handle, run it, make the response.
  [[nodiscard]] Result<HopResult> transfer(const Context& ctx, const Request& req, const Hop& hop,
                                           const BodyLimit& limit, const std::string& shownURL);
  void setFixedOptions();
  [[nodiscard]] Error configure(const Context& ctx, const Request& req, const Hop& hop, HopState& st);
  [[nodiscard]] Error run(const Hop& hop, HopState& st, MultiLoop& loop);
  [[nodiscard]] Result<HopResult> makeResponse(const Context& ctx, HopState& st);

  HTTPClient settings_;
  PoolSettings pool_;
  ProxyConfig proxy_;
  std::string caBlob_;  // CAFile's contents and CAPem: the anchors of this trust
  Error caErr_;         // CAFile could not be read
  struct ParsedURL;
  std::unique_ptr<ParsedURL> parsed_;  // the URL of the last Validate
  ConnectionShare* share_ = nullptr;   // TLS sessions, name lookups and trust anchors of this trust
  CURL* easy_ = nullptr;              // every attempt's, from EasyHandles
  struct EasyState;
  std::unique_ptr<EasyState> held_;   // what easy_ holds
  std::unique_ptr<MultiLoop> own_;    // the session's own pool, made with its first attempt
  std::shared_ptr<MultiplexLane> lane_;
};

}  // namespace tolvane::internal::http
