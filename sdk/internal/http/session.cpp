// The libcurl binding: a session's trust and handles, its attempts hop by
// hop, the pool each hop runs on, and the response made of what libcurl gave.

#include "internal/http/session.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ascii.hpp"
#include "internal/http/easy_handle.hpp"
#include "internal/http/hop_watch.hpp"
#include "internal/http/multi_loop.hpp"
#include "internal/http/multiplex_lane.hpp"
#include "internal/http/observe.hpp"
#include "internal/http/redirects.hpp"
#include "internal/http/trust.hpp"
#include "internal/redact.hpp"

namespace tolvane::internal::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The bound on a hop of an attempt that began at start: Timeout bounds the
// whole attempt, its redirects included; the context's deadline, one
// millisecond later, is only a backstop so that the deadline check of
// HopWatch reports first. 0: none.
long hopTimeoutMs(const HTTPClient& settings, SteadyClock::time_point start, const Context& ctx) {
  long timeoutMs = 0;
  if (settings.Timeout.count() > 0) {
    timeoutMs = std::max(1L, CeilMillis(settings.Timeout - (SteadyClock::now() - start)));
  }
  if (auto deadline = ctx.Deadline()) {
    long left = CeilMillis(*deadline - ctx.GetClock()->Now()) + 1;
    if (timeoutMs == 0 || left < timeoutMs) timeoutMs = left;
  }
  return timeoutMs;
}

// What libcurl knows of a hop once it has ended.
struct HopEnd {
  long Status = 0;
  long HTTPVersion = 0;    // CURL_HTTP_VERSION_* of the answer
  std::string RedirectTo;  // where a redirect points, resolved against the hop's URL
};

// Reads the hop's outcome off the handle, adds the bytes it moved to sizes
// (when given: every hop of the attempt adds its own), and takes back what
// the handle points at.
HopEnd endHop(EasyHandle& easy, const LoopTransfer& st, bool failed, TransferSizes* sizes) {
  CURL* h = easy.get();
  HopEnd end;
  long newConnections = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &newConnections);
  if (sizes != nullptr) {
    long requestSize = 0, headerSize = 0;
    curl_off_t uploaded = 0, downloaded = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &requestSize);
    curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &headerSize);
    curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
    sizes->Sent += static_cast<std::uint64_t>(requestSize) + static_cast<std::uint64_t>(uploaded);
    sizes->Received += static_cast<std::uint64_t>(headerSize) + static_cast<std::uint64_t>(downloaded);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &end.Status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &end.HTTPVersion);
  // libcurl works out where a redirect points without following it.
  if (IsFollowed(end.Status) && easy.Sink.Header.Find("Location")) {
    char* location = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
      end.RedirectTo = location;
    }
  }
  easy.EndHop(newConnections != 0 || failed || st.Code != CURLE_OK || easy.Sink.Truncated);
  return end;
}

// The hop's response, or the failure of the attempt.
Result<Response> makeResponse(const Context& ctx, HopWatch& st, EasyHandle& easy, long status) {
  ResponseSink& sink = easy.Sink;
  auto failure = [&](std::string_view text) { return Unexpected(st.Fail(text)); };
  if (st.Code == CURLE_OPERATION_TIMEDOUT) {
    if (auto err = ctx.Err()) return Unexpected(err);
  }
  if (sink.OutOfMemory) return failure("out of memory while reading the response");
  if (sink.TooLarge) {
    return failure(
        fmt::format("response body exceeds the limit of {} bytes (HTTPClient::MaxResponseBodySize)", sink.MaxBody));
  }
  if (st.Code == CURLE_WRITE_ERROR && sink.Truncated) st.Code = CURLE_OK;  // we stopped reading on purpose

  std::string text;
  if (easy.Guard.RefusedSilently()) {
    text = kEmptyReply;
  } else if (st.Code != CURLE_OK) {
    text = std::string(trimHeaderSpace(easy.ErrorBuffer[0] != '\0' ? easy.ErrorBuffer : curl_easy_strerror(st.Code)));
  }
  // Only the controller's final answer is a response; without one (status 0:
  // a refused tunnel, a failed handshake inside it, an empty reply) the
  // attempt failed, whatever headers went by.
  if (status == 0) return failure(st.Code != CURLE_OK ? text : "no response from server");
  if (st.Code != CURLE_OK && !sink.HeadersDone) return failure(text);

  Response resp;
  resp.StatusCode = status;
  resp.Header = std::move(sink.Header);
  if (st.Code == CURLE_OK) {
    resp.body = std::make_unique<StringBody>(std::move(sink.Data));
  } else {
    resp.body = std::make_unique<CutOffBody>(std::move(sink.Data), NewError(std::move(text)));
  }
  return resp;
}

}  // namespace

Session::Session(HTTPClient settings, PoolSettings pool, ProxyConfig proxy)
    : settings_(std::move(settings)), pool_(pool), proxy_(std::move(proxy)) {
  globalInit();
  // libcurl takes one bundle in memory, so CAFile and CAPem are joined. The
  // blob replaces libcurl's default bundle file but not its default CA
  // directory (/etc/ssl/certs on Debian), so the system's trust remains.
  if (!settings_.CAFile.empty()) {
    if (auto data = readCAFile(settings_.CAFile)) {
      caBlob_ = **data;
    } else {
      caErr_ = data.error();
    }
  }
  if (!settings_.CAPem.empty()) {
    if (!caBlob_.empty() && caBlob_.back() != '\n') caBlob_.push_back('\n');
    caBlob_ += settings_.CAPem;
  }
  share_ = ConnectionShare::For(caBlob_);
}

Session::~Session() {
  CloseIdleConnections();
  easy_.reset();  // on no multi handle now
}

void Session::CloseIdleConnections() { own_.reset(); }

void Session::ShareMultiplexed(std::shared_ptr<MultiplexLane> lane) { lane_ = std::move(lane); }

// What every hop of one attempt shares.
struct Session::Attempt {
  const Context& Ctx;
  const ValidatedRequest& Req;
  const BodyLimit& Limit;
  SteadyClock::time_point Start;
  TransferSizes* Sizes;  // null: the sizes are not wanted
};

// What one hop's transfer gave: the response, and where a redirect points.
struct Session::HopResult {
  Response Resp;
  std::string RedirectTo;  // empty: no redirect to follow
};

Result<Response> Session::Perform(const Context& ctx, const ValidatedRequest& req, const BodyLimit& limit,
                                  TransferSizes* sizes) {
  if (auto err = ctx.Err()) return Unexpected(err);
  const Request& r = req.Get();
  const std::string_view method = r.Method.empty() ? std::string_view("GET") : std::string_view(r.Method);
  const URLParts& first = req.URL().Parts;
  auto fail = [&](std::string_view text) { return Unexpected(Errorf("{} {}: {}", method, first.Shown, text)); };
  if (first.NoScheme) return fail(kNoScheme);
  if (caErr_) return fail(caErr_.Message());
  if (!easy_) {
    easy_ = EasyHandle::Take(pool_, share_->Handle());
    if (!easy_) return fail("failed to initialise libcurl");
  }

  const Attempt attempt{ctx, req, limit, SteadyClock::now(), sizes};
  if (sizes != nullptr) *sizes = {};
  Redirects hops(method, first, r.Body ? &*r.Body : nullptr, pool_.MaxRedirects, pool_.CrossOriginRedirects);
  for (;;) {
    auto result = transfer(attempt, hops);
    if (!result) return Unexpected(result.error());
    if (result->RedirectTo.empty()) return std::move(result->Resp);
    result->Resp.Close();
    if (Error err = hops.Follow(result->Resp.StatusCode, result->RedirectTo)) return fail(err.Message());
  }
}

Result<Session::HopResult> Session::transfer(const Attempt& a, const Redirects& hops) {
  const Hop& hop = hops.Current();
  // An origin known to speak HTTP/2 goes on the Client's shared pool, every
  // other on the session's own.
  MultiplexLane::Lease shared;
  std::string redirectOrigin;
  const std::string* origin = &redirectOrigin;
  if (lane_) {
    if (hops.AtFirst()) {
      origin = &a.Req.URL().Origin();
    } else {
      redirectOrigin = OriginOf(*hop.URL);
    }
    if (lane_->Knows(*origin)) shared = lane_->Acquire();
  }
  MultiLoop* loop = shared.Loop();
  if (loop == nullptr) {
    if (!own_) own_ = std::make_unique<MultiLoop>(pool_.MaxIdleConns);
    loop = own_.get();
  }

  EasyHandle& easy = *easy_;
  easy.StartHop();
  HopWatch st(easy.get(), a.Ctx, easy.Sink);
  if (shared.Loop() != nullptr) {
    st.SharedOrigin = *origin;
    st.ConnectTimeout = pool_.ConnectTimeout;
  }
  st.Method = hop.Method;
  st.Shown = &a.Req.ShownURL();
  easy.Sink.Limit = &a.Limit;
  if (settings_.MaxResponseBodySize > 0) easy.Sink.MaxBody = settings_.MaxResponseBodySize;
  if (!loop->Ready()) {
    CloseIdleConnections();
    return Unexpected(st.Fail("failed to initialise libcurl"));
  }

  const URLParts& url = *hop.URL;
  st.HTTPS = equalFoldASCII(url.Scheme, "https");
  st.TLSHandshakeTimeout = pool_.TLSHandshakeTimeout;
  const std::string proxy = ProxyFor(proxy_, url.Scheme, url.Host, url.Port.empty() ? 0 : std::atoi(url.Port.c_str()));
  const HopOptions options{.Req = &a.Req.Get(),
                           .To = &hop,
                           .Proxy = proxy,
                           .Anchors = st.HTTPS ? share_->Anchors() : nullptr,
                           .CABlob = &caBlob_,
                           .TimeoutMs = hopTimeoutMs(settings_, a.Start, a.Ctx),
                           .PipeWait = shared.Loop() != nullptr};
  if (!easy.Configure(options)) return Unexpected(st.Fail("out of memory"));

  loop->Run(st);
  Error ownErr = std::move(st.OwnErr);
  if (st.MultiCode != CURLM_OK) ownErr = st.Fail(curl_multi_strerror(st.MultiCode));
  HopEnd end = endHop(easy, st, static_cast<bool>(ownErr), a.Sizes);
  if (ownErr) return Unexpected(ownErr);
  if (lane_ && st.Code == CURLE_OK && end.Status != 0) {
    const bool multiplexes = end.HTTPVersion == CURL_HTTP_VERSION_2_0;
    if (multiplexes && shared.Loop() == nullptr) {
      // Its next requests go on the shared pool; this connection would only
      // idle until it expires.
      lane_->Learn(*origin);
      CloseIdleConnections();
    }
    if (!multiplexes && shared.Loop() != nullptr) lane_->Forget(*origin);
  }

  auto resp = makeResponse(a.Ctx, st, easy, end.Status);
  if (!resp) return Unexpected(resp.error());
  HopResult result{std::move(*resp), {}};
  if (const auto location = IsFollowed(end.Status) ? result.Resp.Header.Find("Location") : std::nullopt) {
    if (end.RedirectTo.empty()) {
      return Unexpected(st.Fail(fmt::format("redirect to an invalid location \"{}\"", RedactURL(*location))));
    }
    result.RedirectTo = std::move(end.RedirectTo);
  }
  return result;
}

}  // namespace tolvane::internal::http
