#pragma once
// A session's easy handle and the options it holds. The options keep from
// hop to hop: the session's own are set once after a reset, a hop sets only
// what varies from the hop before, and what would point into a hop that is
// gone is taken back when it ends.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/http/header_lines.hpp"
#include "internal/http/pool_settings.hpp"
#include "internal/http/redirects.hpp"
#include "internal/http/resend_guard.hpp"
#include "internal/http/response_sink.hpp"
#include "internal/http/url.hpp"
#include "tolvane/v2/http.hpp"

namespace tolvane::internal::http {

class TrustAnchors;  // trust.hpp

// What a hop sets beyond the session's own options.
struct HopOptions {
  const Request* Req = nullptr;  // the headers
  const Hop* To = nullptr;       // method, URL, body and whether credentials go along
  std::string_view Proxy;        // "": a direct connection
  // The trust: the anchors parsed from the share (https only), else the CA
  // bundle when there is one, else libcurl's own CA settings.
  const TrustAnchors* Anchors = nullptr;
  const std::string* CABlob = nullptr;
  long TimeoutMs = 0;     // the whole hop; 0: none
  bool PipeWait = false;  // wait for a connection being set up, to multiplex on it
};

class EasyHandle {
 public:
  // A handle from the pool of idle ones, for a session of pool whose TLS
  // sessions and name lookups go in share (null: unshared). Null when libcurl
  // cannot make one.
  [[nodiscard]] static std::unique_ptr<EasyHandle> Take(const PoolSettings& pool, CURLSH* share);
  // Reset, it goes back to the pool and carries nothing into the next session.
  // It must be on no multi handle.
  ~EasyHandle();
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;

  [[nodiscard]] CURL* get() const { return easy_; }

  // What libcurl writes into while a hop runs: here rather than in the hop,
  // so that it is pointed at once, with the session's own options.
  ResponseSink Sink;
  ResendGuard Guard;
  char ErrorBuffer[CURL_ERROR_SIZE] = {};

  // Empties the sinks for the next hop.
  void StartHop();
  // Sets the options of the hop; false when memory runs out.
  [[nodiscard]] bool Configure(const HopOptions& hop);
  // After a hop: nothing may point into its state or its body any more, and
  // the method is GET again. afresh: every option back to libcurl's default
  // (connections and caches stay), for a handle whose hop opened a new
  // connection or failed, since libcurl counts the connections it retried
  // over a handle's life.
  void EndHop(bool afresh);

 private:
  EasyHandle(CURL* easy, const PoolSettings& pool, CURLSH* share);
  void reset();
  void setFixedOptions();

  CURL* const easy_;
  const PoolSettings& pool_;
  CURLSH* const share_;

  bool fixed_ = false;  // the session's own options are set
  // The URL it reads: a copy of the hop's, so that it outlives the hop.
  // libcurl keeps the text it made of a URL handle until the URL option is
  // cleared, so a hop to the URL of the one before sets nothing.
  URLHandle url_;
  std::string urlText_;  // empty: no URL set
  // The trust it carries: libcurl's own CA settings until a hop sets another.
  enum class Trust { System, Anchors, Blob } trustSet_ = Trust::System;
  const TrustAnchors* anchorsSet_ = nullptr;
  // The request method the hop set beyond libcurl's default GET.
  bool noBody_ = false, postFields_ = false, customRequest_ = false;
  std::string methodText_;
  HeaderLines headers_;  // the hop's; kept for their buffers
  // The values of the options every hop sets, as last set; a hop that would
  // set the same sets nothing.
  const curl_slist* headersSet_ = nullptr;
  std::optional<std::string> proxySet_;  // empty: libcurl's default, which reads the environment
  long timeoutSet_ = -1;
  long pipeWaitSet_ = -1;
};

}  // namespace tolvane::internal::http
