// The libcurl binding: a session's handles, its attempts with their redirect
// hops, the transfer of each hop and the checks the loop makes on it.

#include "internal/http/session.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "internal/ascii.hpp"
#include "internal/http/handles.hpp"
#include "internal/http/multi_loop.hpp"
#include "internal/http/multiplex_lane.hpp"
#include "internal/http/observe.hpp"
#include "internal/http/tls_watchdog.hpp"
#include "internal/http/trust.hpp"
#include "internal/http/url.hpp"
#include "internal/json/padded_view.hpp"
#include "internal/redact.hpp"
#include "tolvane/v2/version.hpp"

namespace tolvane::internal::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// RFC 9110 token characters: what a method or a header name may consist of.
bool isToken(std::string_view s) {
  // A table: every header name of every attempt is checked.
  static constexpr auto kToken = [] {
    std::array<bool, 256> t{};
    for (unsigned char c = 0; c < 128; ++c) {
      t[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return kToken[c]; });
}

// No control characters but the tab: a line break would let a value (a token
// from a login reply, say) add headers of its own. Every value of every
// attempt is checked, so eight bytes are looked at together: only a word that
// holds a byte below 0x20 or a DEL is gone through byte by byte (its byte below
// 0x20 may be a tab).
bool isHeaderValue(std::string_view s) {
  // A plain loop rather than std::all_of, whose unrolled form is not inlined.
  auto allAllowed = [](const char* b, const char* e) {
    for (; b != e; ++b) {
      if ((static_cast<unsigned char>(*b) < 0x20 && *b != '\t') || *b == 0x7f) return false;
    }
    return true;
  };
  constexpr std::uint64_t kOnes = 0x0101010101010101U;
  constexpr std::uint64_t kHighBits = 0x8080808080808080U;
  const char* p = s.data();
  const char* const end = p + s.size();
  for (; end - p >= 8; p += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    // A byte's high bit stays set when it is below 0x20 or is 0x7f, in one
    // byte of the word at least; bytes of 0x80 and more never set it.
    const std::uint64_t suspect = ((w - 0x20 * kOnes) | ((w ^ (0x7f * kOnes)) - kOnes)) & ~w & kHighBits;
    if (suspect != 0 && !allAllowed(p, p + 8)) return false;
  }
  return allAllowed(p, end);
}

// Nothing but blanks and the line break: the end of a header block. Looks no
// further than the first character of a header line.
bool isBlankLine(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// The number at the start of s as atol reads it (blanks, a sign, digits),
// without making a C string of the status line's three characters.
long leadingNumber(std::string_view s) {
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < s.size() && blank(s[i])) ++i;
  const bool negative = i < s.size() && s[i] == '-';
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + (s[i] - '0');
  return negative ? -v : v;
}

// The statuses a redirect is followed for.
bool isFollowed(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// How much of a redirect's own body is read before the next hop.
constexpr std::size_t kRedirectBodyLimit = 4096;

long ceilMillis(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > LONG_MAX ? LONG_MAX : static_cast<long>(ms);
}

// What the callbacks of one attempt collect. No exception leaves a callback:
// an allocation failure ends the transfer and is reported after it.
struct Transfer {
  const BodyLimit* Limit = nullptr;
  std::size_t MaxBody = SIZE_MAX;  // the settings' MaxResponseBodySize
  long Status = 0;
  Headers Header;
  bool HeadersDone = false;  // the final header block has ended
  // When it ended; set only for a body that is read for a bounded time.
  SteadyClock::time_point HeadersAt{};
  std::string Data;
  BodyPolicy Policy;
  bool PolicyKnown = false;
  bool Truncated = false;  // we stopped reading on purpose
  bool TooLarge = false;   // the body went beyond MaxBody
  bool OutOfMemory = false;
  // libcurl's own second sending of the hop's request, refused (see onRequest).
  CURL* Easy = nullptr;
  const char* ErrorBuffer = nullptr;
  int Requests = 0;            // the times libcurl set out to send the request
  bool ResendRefused = false;
  bool ResendCause = false;    // libcurl had written why into the error buffer

  // Looked up only for a redirect's status: other replies never ask.
  [[nodiscard]] bool hasLocation() const { return Header.Find("Location").has_value(); }

  void choosePolicy() {
    if (isFollowed(Status) && hasLocation()) {
      Policy = BodyPolicy{kRedirectBodyLimit};  // drained only, as the redirect is followed
    } else {
      Policy = Limit != nullptr && *Limit ? (*Limit)(Status) : BodyPolicy{};
    }
    PolicyKnown = true;
  }

  // libcurl hands over every header block (interim 1xx answers, the replies of
  // followed redirects): each status line starts over.
  static std::size_t onHeader(char* p, std::size_t size, std::size_t n, void* self) noexcept {
    auto* t = static_cast<Transfer*>(self);
    try {
      t->header(std::string_view(p, size * n));
    } catch (const std::bad_alloc&) {
      t->OutOfMemory = true;
      return 0;
    }
    return size * n;
  }
  void header(std::string_view line) {
    if (line.rfind("HTTP/", 0) == 0) {
      std::size_t sp = line.find(' ');
      Status = sp == std::string_view::npos ? 0 : leadingNumber(line.substr(sp + 1, 3));
      Header.Clear();
      Header.Reserve(256);  // a controller's header block, mostly in one allocation
      HeadersDone = false;
      Data.clear();
      PolicyKnown = false;
      Truncated = false;
    } else if (isBlankLine(line)) {
      // The end of a block; an interim 1xx answer is not final.
      if (Status >= 200) {
        HeadersDone = true;
        choosePolicy();
        // Only a body read for a bounded time asks when the headers ended.
        if (Policy.ReadFor.count() > 0) HeadersAt = SteadyClock::now();
      }
    } else {
      Header.AddLine(line);
    }
  }

  // Called each time libcurl is about to send the request. When a kept
  // connection ends before any answer, libcurl sends the request again on a
  // new one by itself, unseen by the attempt loop. That is harmless only when
  // no byte of it went out the first time (the write found the connection
  // dead); once bytes went out, the controller may have read the request and
  // acted on it. Such a second sending ends the transfer instead, and the
  // attempt fails as on a new connection, for the retry loop to decide. A
  // resend after an answer (to a 417 for an Expect the request asked for) is
  // one the server asked for, and goes.
  static int onRequest(void* self, char* /*remoteIP*/, char* /*localIP*/, int /*remotePort*/,
                       int /*localPort*/) noexcept {
    auto* t = static_cast<Transfer*>(self);
    if (t->Requests++ == 0 || t->Status != 0) return CURL_PREREQFUNC_OK;
    long written = 0;  // libcurl adds up what every sending of the hop wrote
    if (curl_easy_getinfo(t->Easy, CURLINFO_REQUEST_SIZE, &written) != CURLE_OK || written == 0) {
      return CURL_PREREQFUNC_OK;
    }
    t->ResendRefused = true;
    t->ResendCause = t->ErrorBuffer != nullptr && t->ErrorBuffer[0] != '\0';
    return CURL_PREREQFUNC_ABORT;
  }

  // A short count ends the transfer with CURLE_WRITE_ERROR, and libcurl does
  // not reuse the connection.
  static std::size_t onWrite(char* p, std::size_t size, std::size_t n, void* self) noexcept {
    auto* t = static_cast<Transfer*>(self);
    std::size_t len = size * n;
    if (!t->PolicyKnown) t->choosePolicy();
    const std::size_t keep = t->Policy.Keep;
    const std::size_t cap = std::min(keep, t->MaxBody);
    const std::size_t room = cap - std::min(cap, t->Data.size());
    std::size_t take = len;
    if (len > room) {
      if (keep > t->MaxBody) {
        t->TooLarge = true;
        return 0;
      }
      // Keep what fits and stop.
      take = room;
      t->Truncated = true;
    }
    try {
      // Growing as append would, but always with the slack the JSON parser
      // reads past the end, so that the body is decoded where it lies.
      if (std::string& d = t->Data; d.capacity() - d.size() < take + json::kPadding) {
        d.reserve(std::max(d.size() + take + json::kPadding, 2 * d.capacity()));
      }
      t->Data.append(p, take);
    } catch (const std::bad_alloc&) {
      t->OutOfMemory = true;
      return 0;
    }
    return take;
  }
};

}  // namespace

// What the easy handle holds since its last reset. It keeps its options from
// hop to hop: the session's own are set once after a reset
// (setFixedOptions), a hop sets only what varies, and ForgetHop takes back
// what would point into a hop that is gone.
struct Session::EasyState {
  // What libcurl writes into while a hop runs, here rather than in the hop so
  // that it is pointed at once, with the session's own options.
  Transfer T;
  char ErrorBuffer[CURL_ERROR_SIZE] = {};

  bool Fixed = false;  // the session's own options are set
  // The URL it reads: a copy of the hop's, so that it outlives the hop.
  // libcurl keeps the text it made of a URL handle until the URL option is
  // cleared, so a hop to the URL of the one before sets nothing.
  URLHandle URL;
  std::string URLText;  // empty: no URL set
  // The trust it carries: libcurl's own CA settings until a hop sets another.
  enum class Trust { System, Anchors, Blob } TrustSet = Trust::System;
  const TrustAnchors* AnchorsSet = nullptr;
  // The request method the hop set beyond libcurl's default GET.
  bool NoBody = false, PostFields = false, CustomRequest = false;
  HeaderLines Headers;  // the hop's; kept for their buffers
  // The values of the options every hop sets, as last set; a hop that would
  // set the same sets nothing.
  const curl_slist* HeadersSet = nullptr;
  std::optional<std::string> ProxySet;  // empty: libcurl's default, which reads the environment
  long TimeoutSet = -1;
  long PipeWaitSet = -1;

  // Every option back to libcurl's default; connections and caches stay.
  void Reset(CURL* easy) {
    curl_easy_reset(easy);
    Fixed = false;
    URLText.clear();
    TrustSet = Trust::System;
    AnchorsSet = nullptr;
    NoBody = PostFields = CustomRequest = false;
    HeadersSet = nullptr;
    ProxySet.reset();
    TimeoutSet = PipeWaitSet = -1;
  }

  // After a hop: nothing may point into its state or its body, and the
  // method is GET again. The header list, the sinks and the error buffer
  // are the held handle's and stay pointed at.
  void ForgetHop(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, nullptr);
    if (PostFields) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    }
    if (CustomRequest) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    // Also ends NOBODY, and the POST that setting POSTFIELDS implies.
    if (NoBody || PostFields) curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    NoBody = PostFields = CustomRequest = false;
  }
};

// The method and URL that Validate checked, kept for the attempts of the
// call: libcurl reads a CURLU without changing it, and parsing costs more than
// the rest of setting up an attempt.
struct Session::ParsedURL {
  std::string Method;
  URLParts Parts;
  std::string Origin;  // of Parts, made when first asked for
};

Error Session::Validate(const Request& req) {
  // A kept session is asked for the same request over and over.
  if (parsed_ && parsed_->Parts.Text == req.URL && parsed_->Method == req.Method) return {};
  // The one check of the method token: Perform relies on it.
  if (!req.Method.empty() && !isToken(req.Method)) return Errorf("invalid method \"{}\"", req.Method);
  auto parsed = std::make_unique<ParsedURL>();
  parsed->Method = req.Method;
  if (auto err = parseURLCached(parsed->Parts, req.URL)) return err;
  if (auto err = CheckRequestURL(parsed->Parts)) return err;
  parsed_ = std::move(parsed);
  return {};
}

Error Session::CheckHeaders(const Request& req) {
  for (const auto& [name, value] : req.Header) {
    if (!isToken(name)) [[unlikely]] return Errorf("invalid header field name \"{}\"", name);
    if (!isHeaderValue(value)) [[unlikely]] return Errorf("invalid header field value for \"{}\"", name);
  }
  return {};
}

const std::string& Session::ShownURL() const {
  static const std::string kNone;
  return parsed_ ? parsed_->Parts.Shown : kNone;
}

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
  // On no multi handle; reset, it carries nothing into the next session.
  if (easy_ != nullptr) {
    if (held_->Fixed) held_->Reset(easy_);
    EasyHandles::Give(easy_);
  }
}

void Session::CloseIdleConnections() { own_.reset(); }

void Session::ShareMultiplexed(std::shared_ptr<MultiplexLane> lane) { lane_ = std::move(lane); }

namespace {

// The default port of a scheme when the URL names none.
std::string_view effectivePort(const URLParts& u) {
  if (!u.Port.empty()) return u.Port;
  return equalFoldASCII(u.Scheme, "https") ? "443" : "80";
}

// Scheme, host and port, as connections are shared.
std::string originOf(const URLParts& u) {
  const std::string_view port = effectivePort(u);
  std::string origin;
  origin.reserve(u.Scheme.size() + 3 + u.Host.size() + 1 + port.size());
  appendLowerASCII(origin, u.Scheme);
  origin.append("://");
  appendLowerASCII(origin, u.Host);
  origin.push_back(':');
  origin.append(port);
  return origin;
}

// Scheme, host and port, as credentials are scoped.
bool sameOrigin(const URLParts& a, const URLParts& b) {
  return equalFoldASCII(a.Scheme, b.Scheme) && equalFoldASCII(a.Host, b.Host) && effectivePort(a) == effectivePort(b);
}

}  // namespace

// One hop of an attempt: the request as it goes to one URL.
struct Session::Hop {
  std::string_view Method;
  const URLParts* URL = nullptr;
  const std::string* Body = nullptr;  // null: no body
  bool WithCredentials = true;        // false: Authorization and Cookie stay behind
  SteadyClock::time_point AttemptStart{};
  TransferSizes* Sizes = nullptr;  // null: the sizes are not wanted
};

// What one hop's transfer gave: the response, and where a redirect points.
struct Session::HopResult {
  Response Resp;
  std::string RedirectTo;  // empty: no redirect to follow
};

Result<Response> Session::Perform(const Context& ctx, const Request& req, const BodyLimit& limit,
                                  TransferSizes* sizes, HeaderCheck check) {
  if (auto err = ctx.Err()) return Unexpected(err);

  if (auto err = Validate(req)) return Unexpected(err);
  const std::string method = req.Method.empty() ? std::string("GET") : req.Method;
  const URLParts& first = parsed_->Parts;
  auto fail = [&](std::string_view text) { return Unexpected(Errorf("{} {}: {}", method, first.Shown, text)); };
  if (first.NoScheme) return fail(kNoScheme);
  if (caErr_) return fail(caErr_.Message());
  if (check == HeaderCheck::Make) {
    if (auto err = CheckHeaders(req)) return fail(err.Message());
  }
  if (easy_ == nullptr) {
    easy_ = EasyHandles::Take();
    if (easy_ == nullptr) return fail("failed to initialise libcurl");
    held_ = std::make_unique<EasyState>();
  }

  // Redirects are followed here rather than by libcurl, so that each hop gets
  // the proxy its own URL calls for, and none goes from https to http.
  Hop hop;
  hop.Method = method;
  hop.URL = &first;
  hop.Body = req.Body ? &*req.Body : nullptr;
  hop.AttemptStart = SteadyClock::now();
  hop.Sizes = sizes;
  if (sizes != nullptr) *sizes = {};
  std::string hopMethod;
  std::unique_ptr<URLParts> next;
  for (long redirects = 0;; ++redirects) {
    auto result = transfer(ctx, req, hop, limit, first.Shown);
    if (!result) return Unexpected(result.error());
    if (result->RedirectTo.empty()) return std::move(result->Resp);
    result->Resp.Close();
    if (redirects >= pool_.MaxRedirects) return fail(fmt::format("Maximum ({}) redirects followed", redirects));

    auto target = std::make_unique<URLParts>();
    if (auto err = parseURLCached(*target, result->RedirectTo)) return fail(fmt::format("redirect: {}", err));
    const std::string shownTarget = fmt::format("{:?}", target->Shown);
    if (target->NoScheme || (!equalFoldASCII(target->Scheme, "http") && !equalFoldASCII(target->Scheme, "https"))) {
      return fail(fmt::format("refused to follow a redirect to {}: not an http or https URL", shownTarget));
    }
    if (equalFoldASCII(hop.URL->Scheme, "https") && !equalFoldASCII(target->Scheme, "https")) {
      return fail(fmt::format("refused to follow a redirect from https to http ({})", shownTarget));
    }
    if (!pool_.CrossOriginRedirects && !sameOrigin(first, *target)) {
      return fail(fmt::format("refused to follow a redirect to another scheme, host or port ({})", shownTarget));
    }
    // A 303, and a 301 or 302 after a POST, turn the request into a GET
    // without body; a 307 or 308 repeats it as it was.
    const long status = result->Resp.StatusCode;
    if ((status == 303 && hop.Method != "HEAD") || ((status == 301 || status == 302) && hop.Method == "POST")) {
      hopMethod = "GET";
      hop.Method = hopMethod;
      hop.Body = nullptr;
    }
    next = std::move(target);  // the hop before is done with its URL
    hop.URL = next.get();
    hop.WithCredentials = sameOrigin(first, *next);
  }
}

// What one hop's transfer keeps while libcurl runs it (its socket watch and
// method text, which libcurl's options point into; the sinks it fills are the
// held handle's), and the checks the loop makes on it between libcurl's steps.
struct Session::HopState final : LoopTransfer {
  HopState(CURL* easy, const Context& ctx, EasyState& held)
      : LoopTransfer(easy, ctx), ErrorBuffer(held.ErrorBuffer), T(held.T) {
    ErrorBuffer[0] = '\0';
    T = Transfer{};
    T.Easy = easy;
    T.ErrorBuffer = ErrorBuffer;
  }

  std::string_view Method;
  const std::string* Shown = nullptr;  // the URL of the attempt, as errors show it
  bool HTTPS = false;
  std::chrono::milliseconds TLSHandshakeTimeout{0};
  // On the shared pool: the origin, whose stalled handshakes this transfer
  // may have waited for, when it began, and the bound on a new connection's
  // set-up (empty: the session's own pool).
  std::string SharedOrigin;
  SteadyClock::time_point Began = SteadyClock::now();
  std::chrono::milliseconds ConnectTimeout{0};
  std::string MethodText;
  std::string Proxy;
  char* ErrorBuffer;  // the held handle's, as are these
  Transfer& T;
  long Status = 0;
  long HTTPVersion = 0;    // CURL_HTTP_VERSION_* of the answer
  std::string RedirectTo;  // where a redirect points, resolved

  [[nodiscard]] Error Fail(std::string_view text) const { return Errorf("{} {}: {}", Method, *Shown, text); }

  Verdict Check() override {
    Verdict v;
    if (auto err = Ctx.Err()) return Verdict{true, err};
    // A body nobody reads is read only for so long after the headers.
    if (T.HeadersDone && T.PolicyKnown && T.Policy.ReadFor.count() > 0) {
      auto stopAt = T.HeadersAt + T.Policy.ReadFor;
      auto now = SteadyClock::now();
      if (now >= stopAt) {
        T.Truncated = true;
        return Verdict{true, Error()};
      }
      v.PollMs = static_cast<int>(std::min<long>(v.PollMs, ceilMillis(stopAt - now)));
    }

    // TLS handshake watchdog, for new https connections only. The 100 ms
    // poll cap exists for it: it notices the TCP handshake by looking.
    curl_off_t tlsDone = 0;
    if (HTTPS && TLSHandshakeTimeout.count() > 0 && !Watch.Attempt.empty() &&
        curl_easy_getinfo(Easy, CURLINFO_APPCONNECT_TIME_T, &tlsDone) == CURLE_OK && tlsDone == 0) {
      auto now = SteadyClock::now();
      Watch.Observe(now);
      if (!Watch.TCPUp) {
        v.PollMs = std::min(v.PollMs, 100);
      } else {
        auto fire = Watch.TCPUpAt + TLSHandshakeTimeout;
        if (now >= fire) {
          if (!SharedOrigin.empty()) Watch.Owners->NoteStall(SharedOrigin, now);
          return Verdict{true, Fail("TLS handshake timeout")};
        }
        v.PollMs = static_cast<int>(std::min<long>(v.PollMs, ceilMillis(fire - now)));
      }
    }
    // On the shared pool a transfer may wait for a connection that another
    // is setting up, to multiplex on it, rather than open its own. Until its
    // request goes out it is bounded as if that connection were its own:
    // libcurl would let it open the next one once that failed, and count its
    // connect timeout afresh from there.
    curl_off_t sent = 0;
    if (!SharedOrigin.empty() && curl_easy_getinfo(Easy, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK &&
        sent == 0) {
      if (HTTPS && TLSHandshakeTimeout.count() > 0) {
        if (auto stalled = Watch.Owners->StalledAt(SharedOrigin); stalled && *stalled >= Began) {
          return Verdict{true, Fail("TLS handshake timeout")};
        }
      }
      if (ConnectTimeout.count() > 0) {
        auto now = SteadyClock::now();
        auto fire = Began + ConnectTimeout;
        if (now >= fire) {
          return Verdict{true, Fail(fmt::format("Connection timed out after {} milliseconds", ConnectTimeout.count()))};
        }
        v.PollMs = static_cast<int>(std::min<long>(v.PollMs, ceilMillis(fire - now)));
      }
    }
    if (auto deadline = Ctx.Deadline()) {
      long left = std::max(1L, ceilMillis(*deadline - Ctx.GetClock()->Now()));
      v.PollMs = static_cast<int>(std::min<long>(v.PollMs, left));
    }
    return v;
  }
};

Result<Session::HopResult> Session::transfer(const Context& ctx, const Request& req, const Hop& hop,
                                             const BodyLimit& limit, const std::string& shownURL) {
  // An origin known to speak HTTP/2 goes on the Client's shared pool, every
  // other on the session's own.
  MultiplexLane::Lease shared;
  std::string redirectOrigin;
  const std::string* originPtr = &redirectOrigin;
  if (lane_) {
    if (hop.URL == &parsed_->Parts) {
      // Every attempt of a call, and every call of a kept session, asks again.
      if (parsed_->Origin.empty()) parsed_->Origin = originOf(parsed_->Parts);
      originPtr = &parsed_->Origin;
    } else {
      redirectOrigin = originOf(*hop.URL);
    }
    if (lane_->Knows(*originPtr)) shared = lane_->Acquire();
  }
  const std::string& origin = *originPtr;
  MultiLoop* loop = shared.Loop();
  if (loop == nullptr) {
    if (!own_) own_ = std::make_unique<MultiLoop>(pool_.MaxIdleConns);
    loop = own_.get();
  }

  HopState st(easy_, ctx, *held_);
  if (shared.Loop() != nullptr) {
    st.SharedOrigin = origin;
    st.ConnectTimeout = pool_.ConnectTimeout;
  }
  st.Method = hop.Method;
  st.Shown = &shownURL;
  st.T.Limit = &limit;
  if (settings_.MaxResponseBodySize > 0) st.T.MaxBody = settings_.MaxResponseBodySize;
  if (!loop->Ready()) {
    CloseIdleConnections();
    return Unexpected(st.Fail("failed to initialise libcurl"));
  }
  if (Error err = configure(ctx, req, hop, st)) return Unexpected(err);
  // Waits for a connection that is still being set up and may multiplex,
  // rather than opening one more.
  if (const long pipeWait = shared.Loop() != nullptr ? 1L : 0L; pipeWait != held_->PipeWaitSet) {
    curl_easy_setopt(easy_, CURLOPT_PIPEWAIT, pipeWait);
    held_->PipeWaitSet = pipeWait;
  }
  if (Error err = run(hop, st, *loop)) return Unexpected(err);
  if (lane_ && st.Code == CURLE_OK && st.Status != 0) {
    const bool multiplexes = st.HTTPVersion == CURL_HTTP_VERSION_2_0;
    if (multiplexes && shared.Loop() == nullptr) {
      // Its next requests go on the shared pool; this connection would only
      // idle until it expires.
      lane_->Learn(origin);
      CloseIdleConnections();
    }
    if (!multiplexes && shared.Loop() != nullptr) lane_->Forget(origin);
  }
  return makeResponse(ctx, st);
}

// The options of the easy handle that are the same for every hop of the
// session, set after each reset.
void Session::setFixedOptions() {
  CURL* easy = easy_;
  // Always set: a reset keeps a handle on the share it had, which may belong
  // to another trust (null detaches it).
  curl_easy_setopt(easy, CURLOPT_SHARE, share_->Handle());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by Perform, hop by hop.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A cancelled attempt must not wait for a hung name lookup to finish: the
  // resolver thread is abandoned instead of joined.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  // HTTP/2 when the server offers it through ALPN; HTTP/1.1 otherwise.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // The whole set-up of a new connection: name lookup, TCP and TLS. The TLS
  // part has its own, shorter watchdog in HopState::Check.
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
  // Every hop's proxy is set explicitly (configure), so libcurl never applies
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
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::onRequest);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &held_->T);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &held_->T);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &held_->T);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, held_->ErrorBuffer);
  held_->Fixed = true;
}

// Sets the options of the easy handle that vary from hop to hop: the fixed
// ones are there already, and the hop before took back its own (a reset in
// between keeps the live connections and the caches).
Error Session::configure(const Context& ctx, const Request& req, const Hop& hop, HopState& st) {
  const std::string_view method = hop.Method;
  const URLParts& url = *hop.URL;
  auto failure = [&](std::string_view text) { return st.Fail(text); };

  // The headers exactly as the request has them. libcurl would otherwise add
  // "Accept: */*", a form Content-Type for bodies, and "Expect: 100-continue"
  // for bodies over 1 MiB; an empty line ("Name:") removes such a default.
  using namespace std::string_view_literals;
  EasyState& h = *held_;
  curl_slist* headers = nullptr;
  try {
    h.Headers.Clear();
    bool hasContentType = false, hasAccept = false, hasExpect = false;
    for (const auto& [name, value] : req.Header) {
      if (!hop.WithCredentials && (equalFoldASCII(name, "Authorization") || equalFoldASCII(name, "Cookie"))) continue;
      hasContentType = hasContentType || equalFoldASCII(name, "Content-Type");
      hasAccept = hasAccept || equalFoldASCII(name, "Accept");
      hasExpect = hasExpect || equalFoldASCII(name, "Expect");
      // "Name;" is libcurl's way to send a header with an empty value.
      h.Headers.Add(name, value.empty() ? ";"sv : ": "sv, value);
    }
    for (auto [present, removal] : {std::pair{hasContentType, "Content-Type:"sv}, std::pair{hasAccept, "Accept:"sv},
                                    std::pair{hasExpect, "Expect:"sv}}) {
      if (!present) h.Headers.Add(removal);
    }
    headers = h.Headers.Head();
  } catch (const std::bad_alloc&) {
    return failure("out of memory");
  }

  CURL* easy = easy_;
  st.TLSHandshakeTimeout = pool_.TLSHandshakeTimeout;

  const std::string& portText = url.Port;
  st.Proxy = ProxyFor(proxy_, url.Scheme, url.Host, portText.empty() ? 0 : std::atoi(portText.c_str()));
  st.HTTPS = equalFoldASCII(url.Scheme, "https");

  // The trust: the anchors (CAFile and CAPem, or else the system's bundle)
  // and the system's CA directory, which libcurl adds itself. For https the
  // anchors come parsed from the share; libcurl then loads no bundle. A plain
  // http request (which a redirect may take to https) leaves it to libcurl.
  using Trust = EasyState::Trust;
  const TrustAnchors* anchors = st.HTTPS ? share_->Anchors() : nullptr;
  const Trust trust = anchors != nullptr ? Trust::Anchors : !caBlob_.empty() ? Trust::Blob : Trust::System;
  const bool trustChanges = trust != h.TrustSet || anchors != h.AnchorsSet;
  if (trustChanges && h.TrustSet != Trust::System) h.Reset(easy);  // the one way back to libcurl's own CA settings
  if (!h.Fixed) setFixedOptions();
  if (trustChanges) {
    if (anchors != nullptr && curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &onSSLContext) == CURLE_OK) {
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, anchors);
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      h.TrustSet = Trust::Anchors;
      h.AnchorsSet = anchors;
    } else if (!caBlob_.empty()) {
      curl_blob blob{caBlob_.data(), caBlob_.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
      h.TrustSet = Trust::Blob;
    }
  }

  if (h.URLText.empty() || h.URLText != url.Text) {
    if (!h.URL.CopyFrom(url.Handle)) return failure("out of memory");
    // Clearing the URL makes libcurl read the new handle rather than the
    // text it made of the last one.
    curl_easy_setopt(easy, CURLOPT_URL, nullptr);
    curl_easy_setopt(easy, CURLOPT_CURLU, h.URL.get());
    h.URLText = url.Text;
  }

  // Timeout bounds the whole attempt, its redirects included; the context's
  // deadline, one millisecond later, is only a backstop so that the deadline
  // check in HopState::Check reports first.
  long timeoutMs = 0;
  if (settings_.Timeout.count() > 0) {
    timeoutMs = std::max(1L, ceilMillis(settings_.Timeout - (SteadyClock::now() - hop.AttemptStart)));
  }
  if (auto deadline = ctx.Deadline()) {
    long left = ceilMillis(*deadline - ctx.GetClock()->Now()) + 1;
    if (timeoutMs == 0 || left < timeoutMs) timeoutMs = left;
  }
  if (timeoutMs != h.TimeoutSet) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
    h.TimeoutSet = timeoutMs;
  }
  // libcurl copies the proxy's text; the list it reads where it lies.
  if (!h.ProxySet || *h.ProxySet != st.Proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, st.Proxy.c_str());
    h.ProxySet = st.Proxy;
  }
  if (headers != h.HeadersSet) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    h.HeadersSet = headers;
  }

  // From libcurl's default GET, which the hop before returned to.
  const bool hasBody = hop.Body != nullptr;
  static const std::string kNoBody;
  const std::string& body = hasBody ? *hop.Body : kNoBody;
  st.MethodText = std::string(method);
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    h.NoBody = true;
  } else if (method == "GET" && !hasBody) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (hasBody || method == "POST" || method == "PUT" || method == "PATCH") {
    // The bytes are not copied and are sent again from their start on every
    // attempt; an absent body goes out as "Content-Length: 0".
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    h.PostFields = true;
    if (method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, st.MethodText.c_str());
      h.CustomRequest = true;
    }
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, st.MethodText.c_str());
    h.CustomRequest = true;
  }
  return {};
}

// Runs the configured transfer on loop until it ends, the context ends or the
// TLS watchdog fires, and takes what the handle knows of it.
Error Session::run(const Hop& hop, HopState& st, MultiLoop& loop) {
  CURL* easy = easy_;
  loop.Run(st);
  Error ownErr = std::move(st.OwnErr);
  if (st.MultiCode != CURLM_OK) ownErr = st.Fail(curl_multi_strerror(st.MultiCode));

  long newConnections = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &newConnections);
  if (hop.Sizes != nullptr) {  // every hop of the attempt adds its own
    long requestSize = 0, headerSize = 0;
    curl_off_t uploaded = 0, downloaded = 0;
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &requestSize);
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headerSize);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
    hop.Sizes->Sent += static_cast<std::uint64_t>(requestSize) + static_cast<std::uint64_t>(uploaded);
    hop.Sizes->Received += static_cast<std::uint64_t>(headerSize) + static_cast<std::uint64_t>(downloaded);
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &st.Status);
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &st.HTTPVersion);
  // Where a redirect points, resolved against this hop's URL (libcurl works it
  // out without following it).
  if (isFollowed(st.Status) && st.T.hasLocation()) {
    char* location = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
      st.RedirectTo = location;
    }
  }
  // The handle points at this hop's header list, body and error buffer:
  // forget them before they go. libcurl counts the connections it retried
  // over a handle's life, so after a new connection or a failure the handle
  // starts afresh instead (a reset keeps connections and caches).
  const bool afresh = newConnections != 0 || ownErr || st.Code != CURLE_OK || st.T.Truncated;
  afresh ? held_->Reset(easy) : held_->ForgetHop(easy);
  return ownErr;
}

// The hop's response, or the failure of the attempt.
Result<Session::HopResult> Session::makeResponse(const Context& ctx, HopState& st) {
  auto failure = [&](std::string_view text) { return Unexpected(st.Fail(text)); };
  if (st.Code == CURLE_OPERATION_TIMEDOUT) {
    if (auto err = ctx.Err()) return Unexpected(err);
  }
  if (st.T.OutOfMemory) return failure("out of memory while reading the response");
  if (st.T.TooLarge) {
    return failure(
        fmt::format("response body exceeds the limit of {} bytes (HTTPClient::MaxResponseBodySize)", st.T.MaxBody));
  }
  if (st.Code == CURLE_WRITE_ERROR && st.T.Truncated) st.Code = CURLE_OK;  // we stopped reading on purpose

  std::string text;
  if (st.T.ResendRefused && !st.T.ResendCause) {
    text = "Empty reply from server";  // as libcurl says of a new connection closed without an answer
  } else if (st.Code != CURLE_OK) {
    text = std::string(trimHeaderSpace(st.ErrorBuffer[0] != '\0' ? st.ErrorBuffer : curl_easy_strerror(st.Code)));
  }
  // Only the controller's final answer is a response; without one (status 0:
  // a refused tunnel, a failed handshake inside it, an empty reply) the
  // attempt failed, whatever headers went by.
  if (st.Status == 0) return failure(st.Code != CURLE_OK ? text : "no response from server");
  if (st.Code != CURLE_OK && !st.T.HeadersDone) return failure(text);

  HopResult hopResult;
  Response& resp = hopResult.Resp;
  resp.StatusCode = st.Status;
  resp.Header = std::move(st.T.Header);
  if (st.Code == CURLE_OK) {
    resp.body = std::make_unique<StringBody>(std::move(st.T.Data));
  } else {
    resp.body = std::make_unique<CutOffBody>(std::move(st.T.Data), NewError(std::move(text)));
  }
  if (const auto location = isFollowed(st.Status) ? resp.Header.Find("Location") : std::nullopt) {
    if (st.RedirectTo.empty())
      return failure(fmt::format("redirect to an invalid location \"{}\"", RedactURL(*location)));
    hopResult.RedirectTo = std::move(st.RedirectTo);
  }
  return hopResult;
}

}  // namespace tolvane::internal::http
