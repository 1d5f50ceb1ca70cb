// The options of a session's easy handle: the fixed ones, each hop's, and
// taking back what a hop pointed libcurl at.

#include "internal/http/easy_handle.hpp"

#include <new>

#include "internal/http/handles.hpp"
#include "internal/http/trust.hpp"
#include "tolvane/v2/version.hpp"

namespace tolvane::internal::http {

std::unique_ptr<EasyHandle> EasyHandle::Take(const PoolSettings& pool, CURLSH* share) {
  CURL* easy = EasyHandles::Take();
  if (easy == nullptr) return nullptr;
  return std::unique_ptr<EasyHandle>(new EasyHandle(easy, pool, share));
}

EasyHandle::EasyHandle(CURL* easy, const PoolSettings& pool, CURLSH* share) : easy_(easy), pool_(pool), share_(share) {
  Guard.Easy = easy;
  Guard.ErrorBuffer = ErrorBuffer;
  Guard.AnswerStatus = &Sink.Status;
}

EasyHandle::~EasyHandle() {
  if (fixed_) reset();
  EasyHandles::Give(easy_);
}

void EasyHandle::StartHop() {
  ErrorBuffer[0] = '\0';
  Sink = ResponseSink{};
  Guard.Start();
}

void EasyHandle::reset() {
  curl_easy_reset(easy_);
  fixed_ = false;
  urlText_.clear();
  trustSet_ = Trust::System;
  anchorsSet_ = nullptr;
  noBody_ = postFields_ = customRequest_ = false;
  headersSet_ = nullptr;
  proxySet_.reset();
  timeoutSet_ = pipeWaitSet_ = -1;
}

// The options that are the same for every hop of the session, set after each reset.
void EasyHandle::setFixedOptions() {
  CURL* easy = easy_;
  // Always set: a reset keeps a handle on the share it had, which may belong
  // to another trust (null detaches it).
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by the session, hop by hop.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A cancelled attempt must not wait for a hung name lookup to finish: the
  // resolver thread is abandoned instead of joined.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  // HTTP/2 when the server offers it through ALPN; HTTP/1.1 otherwise.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // The whole set-up of a new connection: name lookup, TCP and TLS. The TLS
  // part has its own, shorter watchdog (HopWatch).
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(pool_.ConnectTimeout.count()));
  // Keep-alive period: libcurl sets the idle time and the probe interval;
  // the probe count stays the system's.
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(pool_.KeepAlive.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(pool_.KeepAlive.count()));
  // Applies only to a request that asks for "Expect: 100-continue" itself; we
  // never send it on our own.
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(pool_.ExpectContinueTimeout.count()));
  // Idle connections older than this are not reused (libcurl checks when it
  // picks one). There is no per-host idle limit to set: a session runs one
  // transfer at a time, so it never holds more than one idle connection per
  // host, and the shared pool multiplexes on one.
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(pool_.IdleConnTimeout.count()));
  // Every hop's proxy is set explicitly (Configure), so libcurl never applies
  // its own reading of the environment.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  // A proxy's answer to CONNECT is not the controller's: without this its
  // status line and headers would reach the header callback as a response.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // A User-Agent header of the request replaces this one.
  static const std::string kUserAgent = "tolvane/" + std::string(TOLVANE_VERSION_STRING);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent.c_str());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &ResponseSink::onHeader);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ResponseSink::onWrite);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &ResendGuard::onRequest);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &Sink);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &Sink);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &Guard);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ErrorBuffer);
  fixed_ = true;
}

// The fixed options are there already (or set now, after a reset), and the
// hop before took back its own; a reset in between keeps the live
// connections and the caches.
bool EasyHandle::Configure(const HopOptions& o) {
  const Hop& hop = *o.To;
  curl_slist* headers = nullptr;
  try {
    headers = RequestHeaderList(headers_, *o.Req, hop.WithCredentials);
  } catch (const std::bad_alloc&) {
    return false;
  }

  // The trust: the anchors (CAFile and CAPem, or else the system's bundle)
  // and the system's CA directory, which libcurl adds itself. For https the
  // anchors come parsed from the share; libcurl then loads no bundle. A plain
  // http request (which a redirect may take to https) leaves it to libcurl.
  const std::string& caBlob = *o.CABlob;
  const Trust trust = o.Anchors != nullptr ? Trust::Anchors : !caBlob.empty() ? Trust::Blob : Trust::System;
  const bool trustChanges = trust != trustSet_ || o.Anchors != anchorsSet_;
  if (trustChanges && trustSet_ != Trust::System) reset();  // the one way back to libcurl's own CA settings
  if (!fixed_) setFixedOptions();
  CURL* easy = easy_;
  if (trustChanges) {
    if (o.Anchors != nullptr && curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &onSSLContext) == CURLE_OK) {
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, o.Anchors);
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      trustSet_ = Trust::Anchors;
      anchorsSet_ = o.Anchors;
    } else if (!caBlob.empty()) {
      curl_blob blob{const_cast<char*>(caBlob.data()), caBlob.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
      trustSet_ = Trust::Blob;
    }
  }

  const URLParts& url = *hop.URL;
  if (urlText_.empty() || urlText_ != url.Text) {
    if (!url_.CopyFrom(url.Handle)) return false;
    // Clearing the URL makes libcurl read the new handle rather than the
    // text it made of the last one.
    curl_easy_setopt(easy, CURLOPT_URL, nullptr);
    curl_easy_setopt(easy, CURLOPT_CURLU, url_.get());
    urlText_ = url.Text;
  }
  if (o.TimeoutMs != timeoutSet_) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, o.TimeoutMs);
    timeoutSet_ = o.TimeoutMs;
  }
  // libcurl copies the proxy's text; the list it reads where it lies.
  if (!proxySet_ || *proxySet_ != o.Proxy) {
    proxySet_.emplace(o.Proxy);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxySet_->c_str());
  }
  if (headers != headersSet_) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    headersSet_ = headers;
  }
  if (const long pipeWait = o.PipeWait ? 1L : 0L; pipeWait != pipeWaitSet_) {
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, pipeWait);
    pipeWaitSet_ = pipeWait;
  }

  // From libcurl's default GET, which the hop before returned to.
  const std::string_view method = hop.Method;
  const bool hasBody = hop.Body != nullptr;
  static const std::string kNoBody;
  const std::string& body = hasBody ? *hop.Body : kNoBody;
  methodText_.assign(method);
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    noBody_ = true;
  } else if (method == "GET" && !hasBody) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (hasBody || method == "POST" || method == "PUT" || method == "PATCH") {
    // The bytes are not copied and are sent again from their start on every
    // attempt; an absent body goes out as "Content-Length: 0".
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    postFields_ = true;
    if (method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, methodText_.c_str());
      customRequest_ = true;
    }
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, methodText_.c_str());
    customRequest_ = true;
  }
  return true;
}

void EasyHandle::EndHop(bool afresh) {
  if (afresh) {
    reset();
    return;
  }
  // The header list, the sinks and the error buffer are the handle's own and
  // stay pointed at.
  curl_easy_setopt(easy_, CURLOPT_SOCKOPTDATA, nullptr);
  if (postFields_) {
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  }
  if (customRequest_) curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, nullptr);
  // Also ends NOBODY, and the POST that setting POSTFIELDS implies.
  if (noBody_ || postFields_) curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  noBody_ = postFields_ = customRequest_ = false;
}

}  // namespace tolvane::internal::http
