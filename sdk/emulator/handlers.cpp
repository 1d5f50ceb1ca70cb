// The emulator's request handlers: the checks on a request's head, the
// login, the ten controller operations, and the request log. The admin
// API's are in admin.cpp.

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>

#include "emulator/impl.hpp"
#include "emulator/wire_app.hpp"
#include "emulator/wire_app_instance.hpp"
#include "emulator/wire_bodies.hpp"
#include "emulator/wire_cloudlet.hpp"
#include "emulator/wire_json.hpp"
#include "tolvane/v2/duration.hpp"

namespace tolvane::emulator {

// Answers a request in two steps: OnHead judges the head alone and may refuse it, and OnRequest
// then answers from the complete request. OnRequest takes a scripted reply if one is waiting, else
// draws a fault, and otherwise lets carryOut pick the handler that parses the body, asks store_
// and shapes the reply. Non-admin replies go through logWhenDone, which records the exchange once
// the reply is sent or lost. Path counts, scripted hooks and issued tokens each have their own
// mutex, held only for short blocks. OnRequest relies on OnHead having passed the same path.
std::optional<Endpoint> FindEndpoint(std::string_view path) {
  // Built once, on the first call. The keys are views of string literals, so they stay valid for
  // the whole run. The match is exact: "/api/v1/login/" finds nothing.
  static const std::unordered_map<std::string_view, Endpoint> table = {
      {"/api/v1/login", Endpoint::Login},
      {"/api/v1/auth/ctrl/CreateApp", Endpoint::CreateApp},
      {"/api/v1/auth/ctrl/ShowApp", Endpoint::ShowApp},
      {"/api/v1/auth/ctrl/DeleteApp", Endpoint::DeleteApp},
      {"/api/v1/auth/ctrl/CreateAppInst", Endpoint::CreateAppInst},
      {"/api/v1/auth/ctrl/ShowAppInst", Endpoint::ShowAppInst},
      {"/api/v1/auth/ctrl/RefreshAppInst", Endpoint::RefreshAppInst},
      {"/api/v1/auth/ctrl/DeleteAppInst", Endpoint::DeleteAppInst},
      {"/api/v1/auth/ctrl/ShowCloudlet", Endpoint::ShowCloudlet},
      {"/api/v1/auth/ctrl/GetCloudletManifest", Endpoint::GetCloudletManifest},
      {"/api/v1/auth/ctrl/GetCloudletResourceUsage", Endpoint::GetCloudletResourceUsage},
  };
  auto it = table.find(path);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

http::Reply JSONReply(int status, std::string body) {
  http::Reply r;
  r.Status = status;
  r.Header = {{"Content-Type", "application/json"}};
  r.Body = std::move(body);
  return r;
}

http::Reply ErrorReply(int status, std::string_view message) { return JSONReply(status, wire::MessageBody(message)); }

// Each line becomes a chunk of its own and Body stays empty, so code that needs the whole text
// must join Chunks, as logWhenDone and AfterFault do. No lines at all gives a 200 with an empty
// stream.
http::Reply LinesReply(std::vector<std::string> lines) {
  http::Reply r = JSONReply(200, {});
  r.Chunked = true;
  for (auto& line : lines) line += '\n';
  r.Chunks = std::move(lines);
  return r;
}

namespace {

// A method or path as it may appear in a log line: no control characters,
// and bounded, so a crafted request cannot forge or flood log lines.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 200)) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters
    // without the cast; with it, UTF-8 text passes unchanged.
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7F) ? '?' : c;
  }
  // The limit counts input bytes, so a path of 250 gives 200 and the three dots.
  if (text.size() > 200) out += "...";
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The result is a view into the caller's text and lives no longer than that text does.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isJSONContentType(std::string_view value) {
  // Parameters are dropped before comparing, so "application/json; charset=utf-8" passes. Without
  // a semicolon, find gives npos and substr keeps the whole value; an empty value does not match.
  return equalsIgnoreCase(trim(value.substr(0, value.find(';'))), "application/json");
}

// Comparison that takes the same time wherever the texts differ.
bool secretEquals(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because CRYPTO_memcmp reads the same number of bytes from
  // both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string randomToken() {
  unsigned char bytes[24];
  // RAND_bytes reports success as 1; other results leave the buffer unfit for use.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The OpenSSL generator does not fail on Linux once seeded; fall back to
    // the system's entropy anyway rather than issue a guessable token.
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // The high half comes first, so 0xA7 becomes "a7" and the 24 bytes make 48 characters.
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// "Creating" becomes {"data":{"message":"Creating"}}. The newline is left to LinesReply.
std::string messageEnvelope(std::string_view message) {
  wire::JsonOut out;
  out.BeginObject().Key("data").BeginObject().Key("message").String(message).EndObject().EndObject();
  return out.Take();
}

}  // namespace

// Call this last, when the reply is final: status, body and chunks are copied here, and later
// changes would not reach the record. After a cut-off fault the copy is therefore the shortened
// body. A null head stands for a request whose head is not available and is logged as "- -".
void EmulatorImpl::logWhenDone(http::Reply& reply, const http::RequestHead* head, std::optional<FaultKind> fault,
                                 std::string_view body) {
  // Only what was parsed and checked: the method, the path, the status.
  std::string what = head != nullptr ? printable(head->Method) + " " + printable(head->Path) : std::string("- -");
  const auto start = head != nullptr ? head->Received : SteadyClock::now();
  // The record holds what the log lists, with the bodies; the recorder takes
  // the secrets out.
  Exchange e;
  // The number is fetched now but the record is added from Done, so a slow reply can be added
  // after ones with later numbers.
  e.Seq = recorder_.Begin();
  // Received is on the steady clock, which has no calendar date, so the time passed since then is
  // taken off the wall clock. A head received 300 ms ago gets the wall time of 300 ms ago.
  e.Time = std::chrono::system_clock::now() -
           std::chrono::duration_cast<std::chrono::system_clock::duration>(SteadyClock::now() - start);
  if (head != nullptr) {
    e.Method = head->Method;
    e.Path = head->Path;
    const std::string_view credential = trim(head->Get("Authorization").value_or(""));
    // "Bearer abc" leaves "abc", while a value without a space is kept whole. Trimming first keeps
    // a leading space from being taken for the separator.
    const size_t space = credential.find(' ');
    e.Credential = trim(space == std::string_view::npos ? credential : credential.substr(space + 1));
  }
  e.Request = body;
  e.Reply = reply.Body;
  for (const auto& chunk : reply.Chunks) e.Reply += chunk;
  if (fault) e.Fault = FaultKindName(*fault);
  // The callback owns copies of what it needs, since the head and reply may be gone when it runs.
  // It moves the record out, so it is good for one call only.
  reply.Done = [this, what = std::move(what), start, fault, status = reply.Status, e = std::move(e)](bool sent) mutable {
    const auto took = SteadyClock::now() - start;
    // Status is set only for a reply that was sent; a lost one keeps the default status and an
    // empty reply text.
    if (sent) e.Status = status;
    if (!sent) e.Reply.clear();
    e.Duration = took;
    // A failing file is told of once.
    if (auto err = recorder_.Add(std::move(e)); err && !recordFailed_.exchange(true) && opts_.RequestLog) {
      opts_.RequestLog(err.Message());
    }
    // The log is optional but the record is not, so this return has to come after Add.
    if (!opts_.RequestLog) return;
    std::string line =
        fmt::format("{} {} {}", what, sent ? std::to_string(status) : std::string("-"), FormatDuration(took));
    if (fault) line += fmt::format(" fault={}", FaultKindName(*fault));
    opts_.RequestLog(line);
  };
}

// Returns the refusal, or nullopt to let the request go on to OnRequest. The order of the checks
// decides which error wins: a GET on a known path gets 405 even without a token, and an unknown
// path gets 404 before any token is looked at.
std::optional<http::Reply> EmulatorImpl::OnHead(const http::RequestHead& head) {
  {
    std::lock_guard lock(countMu_);
    // Bounded, so that a stream of made-up paths cannot grow it without end.
    if (counts_.size() < 1000 || counts_.count(head.Path) != 0) {
      // With 1000 paths in the map, known ones still count up, and a new one goes to "(other)".
      ++counts_[head.Path];
    } else {
      ++counts_["(other)"];
    }
  }
  if (IsAdminPath(head.Path)) return OnAdminHead(head);
  std::optional<http::Reply> refusal;
  const auto ep = FindEndpoint(head.Path);
  const bool wantsBody = head.Method == "POST" || head.Method == "PUT" || head.Method == "PATCH";
  // This comes before the path lookup, so a POST with neither header gets 411 even on an unknown
  // path.
  if (wantsBody && !head.ContentLength && !head.Chunked) {
    refusal = ErrorReply(411, "a request body needs Content-Length or chunked transfer coding");
  } else if (!ep) {
    refusal = ErrorReply(404, "not found");
  } else if (head.Method != "POST") {
    refusal = ErrorReply(405, "method not allowed; use POST");
    refusal->Header.emplace_back("Allow", "POST");
  } else if (*ep != Endpoint::Login && !authorized(head)) {
    // Refused before any of the body is read.
    refusal = ErrorReply(401, "missing, invalid or expired bearer token");
    refusal->Header.emplace_back("WWW-Authenticate", "Bearer");
  } else if (head.ContentLength && *head.ContentLength > opts_.MaxBodyBytes) {
    // Only an announced length can be judged here, and one equal to the limit passes. Chunked
    // requests carry no length to compare.
    refusal = ErrorReply(413, "request body too large");
  } else if (!isJSONContentType(head.Get("Content-Type").value_or(""))) {
    refusal = ErrorReply(415, "Content-Type must be application/json");
  }
  // Only refusals are logged here. OnRequest logs the requests let through, so neither kind is
  // logged twice.
  if (refusal) logWhenDone(*refusal, &head, std::nullopt);
  return refusal;
}

http::Reply EmulatorImpl::OnRefused(int status, std::string_view message, const http::RequestHead* head) {
  http::Reply r = ErrorReply(status, message);
  logWhenDone(r, head, std::nullopt);
  return r;
}

// A scripted reply comes before any fault draw, so it neither advances the random sequence nor
// touches the store. The hook lock is released before the request is carried out.
http::Reply EmulatorImpl::OnRequest(const http::Request& request) {
  if (IsAdminPath(request.Head.Path)) return OnAdminRequest(request);
  const Endpoint ep = *FindEndpoint(request.Head.Path);  // OnHead let only known paths through
  std::optional<Fault> fault;
  std::optional<http::Reply> reply;
  {
    std::lock_guard lock(hookMu_);
    if (auto s = scripted_.find(request.Head.Path); s != scripted_.end() && !s->second.empty()) {
      ScriptedReply& r = s->second.front();
      reply = JSONReply(r.Status, r.Body);
      // A reply with Remaining 3 is served three times and then removed. The count is lowered
      // after use, so one that starts at 0 is still served once.
      if (--r.Remaining <= 0) s->second.pop_front();
    }
  }
  if (!reply) {
    fault = DrawFault(ep == Endpoint::Login);
    // 503, reset and stall give a reply here, and the request is never carried out. Latency and
    // cutoff give nothing, so the request runs below and AfterFault then alters its reply.
    if (fault) reply = BeforeRequest(*fault);
  }
  if (!reply) {
    reply = carryOut(ep, request);
    if (fault) AfterFault(*fault, *reply);
  }
  logWhenDone(*reply, &request.Head, fault ? std::optional(fault->Kind) : std::nullopt, request.Body);
  // The name refers to the inside of an optional, which a plain return would copy; the move spares
  // large bodies that.
  return std::move(*reply);
}

http::Reply EmulatorImpl::carryOut(Endpoint ep, const http::Request& request) {
  const std::string& body = request.Body;
  switch (ep) {
    case Endpoint::Login:
      return login(body);
    case Endpoint::CreateApp:
      return createApp(body);
    case Endpoint::ShowApp:
      return showApp(body);
    case Endpoint::DeleteApp:
      return deleteApp(body);
    case Endpoint::CreateAppInst:
      return createAppInst(body);
    case Endpoint::ShowAppInst:
      return showAppInst(body);
    case Endpoint::RefreshAppInst:
      return refreshAppInst(body);
    case Endpoint::DeleteAppInst:
      return deleteAppInst(body);
    case Endpoint::ShowCloudlet:
      return showCloudlet(body);
    case Endpoint::GetCloudletManifest:
      return getCloudletManifest(body);
    case Endpoint::GetCloudletResourceUsage:
      return getCloudletResourceUsage(body);
  }
  // Reached only by a value outside the enum, since each endpoint returns from the switch.
  return ErrorReply(404, "not found");
}

bool EmulatorImpl::authorized(const http::RequestHead& head) {
  if (opts_.AllowAnonymous) return true;
  const std::string_view header = head.Get("Authorization").value_or("");
  constexpr std::string_view kScheme = "bearer ";
  // The scheme with its space is 7 characters, so a header must be longer than that to hold a
  // token; "Bearer " alone fails before the comparison.
  if (header.size() <= kScheme.size() || !equalsIgnoreCase(header.substr(0, kScheme.size()), kScheme)) return false;
  const std::string_view token = trim(header.substr(kScheme.size()));
  if (token.empty()) return false;
  bool ok = false;
  for (const auto& t : opts_.Tokens) ok |= secretEquals(token, t);  // no early exit
  if (ok) return true;
  std::lock_guard lock(tokenMu_);
  auto it = tokens_.find(std::string(token));
  if (it == tokens_.end()) return false;
  // Expiry is checked on use, and a token is already invalid at the very moment of its deadline.
  if (SteadyClock::now() >= it->second) {
    tokens_.erase(it);
    return false;
  }
  return true;
}

http::Reply EmulatorImpl::login(const std::string& body) {
  wire::LoginRequest in;
  if (auto err = wire::ReadLogin(body, in); !err.empty()) return ErrorReply(400, err);
  // Both comparisons always run, so the time taken does not tell which failed.
  const bool userOK = secretEquals(in.Username, opts_.Username);
  const bool passOK = secretEquals(in.Password, opts_.Password);
  // An empty configured name turns the login off. Without that test, a request with an empty name
  // would match it.
  if (opts_.Username.empty() || !userOK || !passOK) return ErrorReply(401, "invalid username or password");
  const std::string token = randomToken();
  {
    std::lock_guard lock(tokenMu_);
    const auto now = SteadyClock::now();
    for (auto t = tokens_.begin(); t != tokens_.end();) {
      // Each login sweeps out expired tokens. erase returns the next entry, which keeps the loop's
      // iterator valid.
      t = now >= t->second ? tokens_.erase(t) : std::next(t);
    }
    // Bound the table when tokens never expire: drop an arbitrary old one.
    if (tokens_.size() >= 100000) tokens_.erase(tokens_.begin());
    // A TTL of zero means no expiry: the far end of the clock is never reached by the checks
    // against now.
    const auto expiry = opts_.TokenTTL.count() == 0
                            ? SteadyClock::time_point::max()
                            : now + std::chrono::duration_cast<SteadyClock::duration>(opts_.TokenTTL);
    tokens_[token] = expiry;
  }
  // This must happen before OnRequest hands the reply to logWhenDone, because the recorded body
  // contains the token.
  recorder_.AddIssued(token);
  wire::JsonOut out;
  out.BeginObject().Key("token").String(token).EndObject();
  return JSONReply(200, out.Take());
}

http::Reply EmulatorImpl::createApp(const std::string& body) {
  wire::AppRequest in;
  if (auto err = wire::ReadAppRequest(body, in); !err.empty()) return ErrorReply(400, err);
  Outcome o = store_.CreateApp(in.Region, std::move(in.App));
  if (o.Status != 200) return ErrorReply(o.Status, o.Message);
  return JSONReply(200, "{}");
}

http::Reply EmulatorImpl::showApp(const std::string& body) {
  wire::AppRequest in;
  if (auto err = wire::ReadAppRequest(body, in); !err.empty()) return ErrorReply(400, err);
  std::vector<std::string> found;
  // The parsed app serves as the filter for the store, not as something to save.
  for (const App& a : store_.ShowApp(in.Region, in.App)) {
    wire::JsonOut out;
    wire::WriteApp(out, a);
    found.push_back(out.Take());
  }
  return records(showAppTurn_, std::move(found), "app");
}

http::Reply EmulatorImpl::deleteApp(const std::string& body) {
  wire::AppKeyRequest in;
  if (auto err = wire::ReadDeleteApp(body, in); !err.empty()) return ErrorReply(400, err);
  Outcome o = store_.DeleteApp(in.Region, in.Key);
  if (o.Status != 200) return ErrorReply(o.Status, o.Message);
  return JSONReply(200, "{}");
}

http::Reply EmulatorImpl::createAppInst(const std::string& body) {
  wire::AppInstanceRequest in;
  if (auto err = wire::ReadAppInstanceRequest(body, in); !err.empty()) return ErrorReply(400, err);
  std::optional<std::string> failure;
  {
    std::lock_guard lock(hookMu_);
    // The swap takes the failure and clears it in one step under the lock, so it hits exactly one
    // create even with several running. A body that failed to parse has returned already and does
    // not use it up.
    failure.swap(failNextCreate_);
  }
  // k refers into in.AppInst and is read after the store call, so the instance must not be moved
  // into the store, as createApp does with its app.
  const auto& k = in.AppInst.Key;
  // The failure arrives inside a 200 stream, and the store is left untouched. A refusal by the
  // store below is a plain error status instead.
  if (failure) return LinesReply({messageEnvelope("Creating"), messageEnvelope("CreateError: " + *failure)});
  AppInstance created;
  Outcome o = store_.CreateAppInst(in.Region, in.AppInst, &created);
  if (o.Status != 200) return ErrorReply(o.Status, o.Message);
  return LinesReply({messageEnvelope("Creating"),
                     messageEnvelope(fmt::format("Deploying app instance {} on cloudlet {}/{}", k.Name,
                                                 k.CloudletKey.Organization, k.CloudletKey.Name)),
                     messageEnvelope("Created app instance successfully")});
}

http::Reply EmulatorImpl::showAppInst(const std::string& body) {
  wire::AppInstanceRequest in;
  if (auto err = wire::ReadAppInstanceRequest(body, in); !err.empty()) return ErrorReply(400, err);
  std::vector<AppInstance> matched;
  if (Outcome o = store_.ShowAppInst(in.Region, in.AppInst, &matched); o.Status != 200) {
    return ErrorReply(o.Status, o.Message);
  }
  std::vector<std::string> found;
  found.reserve(matched.size());
  for (const AppInstance& i : matched) {
    wire::JsonOut out;
    wire::WriteAppInstance(out, i);
    found.push_back(out.Take());
  }
  return records(showInstTurn_, std::move(found), "app instance");
}

http::Reply EmulatorImpl::refreshAppInst(const std::string& body) {
  wire::AppInstanceRequest in;
  if (auto err = wire::ReadAppInstanceRequest(body, in); !err.empty()) return ErrorReply(400, err);
  std::vector<AppInstanceKey> refreshed;
  Outcome o = store_.RefreshAppInst(in.Region, in.AppInst, &refreshed);
  if (o.Status != 200) return ErrorReply(o.Status, o.Message);
  std::vector<std::string> lines;
  lines.reserve(refreshed.size() + 1);
  for (const auto& k : refreshed) lines.push_back(messageEnvelope(fmt::format("Refreshing app instance {}", k.Name)));
  // Two refreshed instances make three lines; a success that refreshed none still sends this one.
  lines.push_back(messageEnvelope("Refreshed app instance successfully"));
  return LinesReply(std::move(lines));
}

http::Reply EmulatorImpl::deleteAppInst(const std::string& body) {
  wire::AppInstanceKeyRequest in;
  if (auto err = wire::ReadDeleteAppInstance(body, in); !err.empty()) return ErrorReply(400, err);
  Outcome o = store_.DeleteAppInst(in.Region, in.Key);
  if (o.Status != 200) return ErrorReply(o.Status, o.Message);
  return LinesReply({messageEnvelope("Deleting"), messageEnvelope("Deleted app instance successfully")});
}

http::Reply EmulatorImpl::showCloudlet(const std::string& body) {
  wire::CloudletRequest in;
  if (auto err = wire::ReadCloudletRequest(body, in); !err.empty()) return ErrorReply(400, err);
  std::vector<std::string> lines;
  // Cloudlets are always streamed: they do not go through records, so the Form and NoMatch options
  // have no effect here.
  for (const Cloudlet& c : store_.ShowCloudlet(in.Region, in.Cloudlet)) {
    wire::JsonOut out;
    out.BeginObject().Key("data");
    wire::WriteCloudlet(out, c);
    out.EndObject();
    lines.push_back(out.Take());
  }
  return LinesReply(std::move(lines));  // no match: an empty stream
}

http::Reply EmulatorImpl::getCloudletManifest(const std::string& body) {
  wire::CloudletRequest in;
  if (auto err = wire::ReadCloudletRequest(body, in); !err.empty()) return ErrorReply(400, err);
  auto c = store_.FindCloudlet(in.Region, in.Cloudlet.Key);
  if (!c) return ErrorReply(404, "cloudlet not found");
  wire::JsonOut out;
  out.BeginObject().Key("manifest").String(c->Manifest).Key("last_modified").String(manifestModified_).EndObject();
  return JSONReply(200, out.Take());
}

http::Reply EmulatorImpl::getCloudletResourceUsage(const std::string& body) {
  wire::CloudletRequest in;
  if (auto err = wire::ReadCloudletRequest(body, in); !err.empty()) return ErrorReply(400, err);
  auto c = store_.FindCloudlet(in.Region, in.Cloudlet.Key);
  if (!c) return ErrorReply(404, "cloudlet not found");
  wire::JsonOut out;
  // The key comes from the stored cloudlet, but the region is repeated from the request.
  wire::WriteResourceUsage(out, c->Cloudlet.Key, in.Region, c->Usage);
  return JSONReply(200, out.Take());
}

// Shapes the answer of ShowApp and ShowAppInst. Each passes its own turn counter, so calls to one
// do not disturb the alternation of the other.
http::Reply EmulatorImpl::records(std::atomic<uint64_t>& turn, std::vector<std::string> found,
                                    std::string_view what) const {
  bool stream = opts_.Form == ReplyForm::Stream;
  // The old count decides: 0 gives an array, 1 a stream, 2 an array again. The counter is atomic
  // because requests may overlap, and it moves on even when nothing was found.
  if (opts_.Form == ReplyForm::Alternate) stream = (turn.fetch_add(1) % 2) == 1;
  if (found.empty()) {
    switch (opts_.NoMatch) {
      case NoMatchReply::EmptyArray:
        return JSONReply(200, "[]");
      case NoMatchReply::NotFoundStatus:
        return ErrorReply(404, fmt::format("{} not found", what));
      case NoMatchReply::NotFoundEnvelope: {
        // The envelope exists only in the stream form. There the HTTP status stays 200 and the 404
        // is a field within "result".
        if (!stream) return JSONReply(200, "[]");
        wire::JsonOut out;
        out.BeginObject().Key("result").BeginObject();
        out.Key("message").String(fmt::format("{} not found", what)).Key("code").Int(404);
        out.EndObject().EndObject();
        return LinesReply({out.Take()});
      }
    }
  }
  if (!stream) {
    std::string body = "[";
    for (size_t i = 0; i < found.size(); ++i) {
      if (i != 0) body += ',';
      body += found[i];
    }
    body += ']';
    return JSONReply(200, std::move(body));
  }
  // {"a":1} becomes {"data":{"a":1}}. insert returns the string itself, which allows the closing
  // brace to be chained on.
  for (auto& r : found) r.insert(0, "{\"data\":").push_back('}');
  return LinesReply(std::move(found));
}

}  // namespace tolvane::emulator
