// Failed calls told for people, and the observer that notes each call's end.
//
// The library's errors carry a status and the controller's messages
// (APIError); a failure in transport carries libcurl's text alone, so its
// kind is read from that text.

#include "errors.hpp"

#include "tolvane/v2/terminal.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane/v2/json.hpp"
#include "tolvane/v2/types.hpp"
#include "tolvane/v2/value.hpp"

namespace vexlo {
namespace {

using namespace tolvane;

std::mutex gMu;
Origin gOrigin;
// The end of the last observed call: its operation and how many attempts it made.
std::string gLastOperation;
std::int64_t gLastAttempts = 0;

std::string_view statusText(std::int64_t code) {
  static constexpr std::array<std::pair<std::int64_t, std::string_view>, 17> kTexts = {{
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {411, "Length Required"},
      {413, "Content Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Content"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  }};
  for (const auto& [c, text] : kTexts) {
    if (c == code) return text;
  }
  return "";
}

std::string status(std::int64_t code) {
  const std::string_view text = statusText(code);
  return text.empty() ? std::to_string(code) : fmt::format("{} {}", code, text);
}

// The controller's own words in an error reply: the "message" of its JSON
// body, else the body itself, shortened.
std::string detailOfBody(std::string_view body) {
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back())) != 0) body.remove_suffix(1);
  Value v;
  if (!DecodeJSON(body, v)) {
    if (const Value* m = v.Find("message"); m != nullptr && m->IsString()) return *m->AsString();
  }
  constexpr std::size_t kShown = 200;
  if (body.size() > kShown) return std::string(body.substr(0, kShown)) + "...";
  return std::string(body);
}

// The controller's words of an APIError: its body, else its messages but the
// library's own "... failed with status N".
std::string detailOf(const APIError& api) {
  if (!api.Body.empty()) return detailOfBody(api.Body);
  const std::string own = fmt::format("failed with status {}", api.StatusCode);
  std::string out;
  for (const auto& m : api.Messages) {
    if (m.size() >= own.size() && m.compare(m.size() - own.size(), own.size(), own) == 0) continue;
    out += (out.empty() ? "" : "; ") + m;
  }
  return out;
}

// "CreateApp" of "CreateApp failed: ..." and "CreateApp failed with status 400".
std::string operationOf(const std::string& message) {
  std::size_t n = 0;
  while (n < message.size() && std::isalpha(static_cast<unsigned char>(message[n])) != 0) ++n;
  if (n == 0 || message.compare(n, 7, " failed") != 0) return "";
  return message.substr(0, n);
}

// The innermost error of the chain: the first reason.
const ErrorValue* rootOf(const Error& err) {
  const ErrorValue* node = err.get();
  while (node != nullptr && node->Cause() != nullptr && node->Cause()->get() != nullptr) node = node->Cause()->get();
  return node;
}

bool anyStartsWith(const Error& err, std::string_view prefix) {
  for (const ErrorValue* node = err.get(); node != nullptr;) {
    if (node->Message().rfind(prefix, 0) == 0) return true;
    const Error* cause = node->Cause();
    node = cause != nullptr ? cause->get() : nullptr;
  }
  return false;
}

enum class Kind { kUnreachable, kCertificate, kTimeout, kOther };

struct Reason {
  Kind What = Kind::kOther;
  std::string Text;
};

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// What a failed attempt's transport error says, in few words.
Reason reasonOf(std::string_view text) {
  // "POST https://host/path: " comes first; the rest is libcurl's.
  if (const std::size_t sep = text.find(": "); sep != std::string_view::npos && has(text.substr(0, sep), "://")) {
    text.remove_prefix(sep + 2);
  }
  struct Rule {
    std::string_view Part;
    Kind What;
    std::string_view Text;  // empty: the text as it is
  };
  static constexpr std::array<Rule, 11> kRules = {{
      {"Could not resolve host", Kind::kUnreachable, "the host name does not resolve"},
      {"Couldn't connect to server", Kind::kUnreachable, "connection refused"},
      {"Connection refused", Kind::kUnreachable, "connection refused"},
      {"No route to host", Kind::kUnreachable, "no route to the host"},
      {"Network is unreachable", Kind::kUnreachable, "the network is unreachable"},
      {"Connection timed out", Kind::kUnreachable, "connecting timed out"},
      {"certificate", Kind::kCertificate, ""},
      {"Operation timed out", Kind::kTimeout, "no answer in time"},
      {"Timeout was reached", Kind::kTimeout, "no answer in time"},
      {"Connection reset", Kind::kOther, "connection reset"},
      {"Empty reply from server", Kind::kOther, "the connection closed without an answer"},
  }};
  for (const auto& rule : kRules) {
    if (has(text, rule.Part)) return {rule.What, std::string(rule.Text.empty() ? text : rule.Text)};
  }
  if (has(text, "no response from server")) return {Kind::kOther, "the connection closed without an answer"};
  return {Kind::kOther, std::string(text)};
}

Origin origin() {
  std::lock_guard lock(gMu);
  return gOrigin;
}

std::string credentialsHint(const Origin& o) {
  if (o.Credentials.empty()) return "";
  return fmt::format("the credentials came from {}; {}", o.Credentials, o.CredentialsFix);
}

std::string reachHint(const Origin& o) {
  return fmt::format(
      "is a controller running at {}? The URL came from {}; give another with --url, or choose a context (vexlo "
      "config use-context NAME)",
      o.URL, o.URLFrom);
}

std::string certificateHint(const Origin& o) {
  if (!o.CAFile.empty()) return fmt::format("the CA in --ca-file {} did not verify it", o.CAFile);
  return "if your own CA signed the controller's certificate, trust it with --ca-file FILE";
}

Explanation transportText(const std::string& at, const Reason& r, const Origin& o, const std::string& tries) {
  switch (r.What) {
    case Kind::kUnreachable:
      return {fmt::format("{}cannot reach the controller at {}: {}{}", at, o.URL, r.Text, tries), reachHint(o)};
    case Kind::kCertificate:
      return {fmt::format("{}cannot verify the controller at {}: {}{}", at, o.URL, r.Text, tries),
              certificateHint(o)};
    case Kind::kTimeout:
      return {fmt::format("{}the controller at {} did not answer: {}{}", at, o.URL, r.Text, tries),
              "--request-timeout sets the limit of each attempt"};
    case Kind::kOther:
      break;
  }
  return {fmt::format("{}the call to the controller at {} failed: {}{}", at, o.URL, r.Text, tries), ""};
}

// "1.0s", "250ms"
std::string delayText(std::chrono::nanoseconds d) {
  if (d >= std::chrono::seconds(1)) return fmt::format("{:.1f}s", std::chrono::duration<double>(d).count());
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

class Observer final : public CallObserver {
 public:
  Observer(std::int64_t attempts, bool quiet) : attempts_(attempts), quiet_(quiet), terminal_(::isatty(2) == 1) {}

  // Each attempt that will be retried is told at once, so a slow or absent
  // controller is not a silent wait.
  void OnAttempt(const AttemptInfo& a) override {
    if (quiet_ || !a.WillRetry) return;
    const std::string why =
        EscapeControls(a.TransportError ? reasonOf(a.TransportError.Message()).Text : status(a.StatusCode));
    // On a terminal the line first clears a live progress line it would land on.
    std::string line = fmt::format("{}attempt {} of {} failed: {}; retrying in {}\n", terminal_ ? "\r\033[K" : "",
                                   a.Attempt, attempts_, why, delayText(a.RetryDelay));
    [[maybe_unused]] const auto n = ::write(2, line.data(), line.size());
  }
  void OnCallEnd(const CallEnd& call) override {
    std::lock_guard lock(gMu);
    gLastOperation = call.Call.Operation;
    gLastAttempts = call.Attempts;
  }

 private:
  std::int64_t attempts_;
  bool quiet_;
  bool terminal_;
};

}  // namespace

void SetOrigin(Origin o) {
  std::lock_guard lock(gMu);
  gOrigin = std::move(o);
}

Explanation Explain(const Error& err) {
  // A missing resource is told well by the library ("app o/n version 1 in region EU: resource not found").
  if (IsNotFound(err)) return {err.Message(), ""};
  const Origin o = origin();
  const std::string message = err.Message();
  const auto* api = As<APIError>(err);
  // An APIError of its own says the operation in its first message.
  std::string op = operationOf(message);
  if (op.empty() && api != nullptr && !api->Messages.empty()) op = operationOf(api->Messages.front());
  const std::string at = op.empty() ? "" : op + ": ";
  std::int64_t attempts = 0;
  {
    std::lock_guard lock(gMu);
    if (gLastOperation == op) attempts = gLastAttempts;
  }
  const std::string tries = attempts > 1 ? fmt::format(" ({} attempts)", attempts) : "";

  if (api != nullptr) {
    const std::int64_t code = api->StatusCode;
    const bool credentials = code == 401 || code == 403;
    const char* what = credentials   ? "the controller refused the credentials"
                       : code >= 500 ? "the controller failed"
                                     : "the controller refused it";
    const std::string detail = detailOf(*api);
    std::string text = fmt::format("{} ({}){}{}", what, status(code), detail.empty() ? "" : ": ", detail);
    if (attempts > 1) text = fmt::format("gave up after {} attempts; the last: {}", attempts, text);
    return {at + text, credentials ? credentialsHint(o) : ""};
  }

  const ErrorValue* root = rootOf(err);
  const std::string reason = root != nullptr ? root->Message() : message;
  if (anyStartsWith(err, "failed to get token: ")) {
    // The login before the call; its refusal is a text of the library's.
    long code = 0;
    int used = 0;
    if (std::sscanf(reason.c_str(), "login failed with status %ld: %n", &code, &used) == 1 && used > 0) {
      const std::string detail = detailOfBody(std::string_view(reason).substr(static_cast<std::size_t>(used)));
      return {fmt::format("{}the login at {} was refused ({}){}{}", at, o.URL, status(code),
                          detail.empty() ? "" : ": ", detail),
              credentialsHint(o)};
    }
    if (root != nullptr && reason.rfind("login failed", 0) != 0 && reason.rfind("error ", 0) != 0) {
      return transportText(at, reasonOf(reason), o, "");
    }
    return {fmt::format("{}the login at {} failed: {}", at, o.URL, reason), ""};
  }
  // A failure in transport ends in libcurl's reason; other failures (a reply
  // that does not decode, say) are told as the library tells them.
  if (has(message, "HTTP request failed: ")) return transportText(at, reasonOf(reason), o, tries);
  return {message, ""};
}

std::shared_ptr<CallObserver> NewCallObserver(std::int64_t attempts, bool quiet) {
  return std::make_shared<Observer>(attempts, quiet);
}

}  // namespace vexlo
