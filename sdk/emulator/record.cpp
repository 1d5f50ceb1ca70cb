// The request record: secrets removed from each exchange, the exchange
// written as one JSON line, and the last ones kept.

#include "emulator/record.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "emulator/wire_json.hpp"

namespace tolvane::emulator {

namespace {

constexpr auto npos = std::string_view::npos;

// The index after the JSON string that starts with the quotation mark at
// start, or npos when it does not end.
size_t stringEnd(std::string_view text, size_t start) {
  for (size_t i = start + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return npos;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a JSON string's contents, escapes decoded and in any case, are
// "password" or "token".
bool isSecretKey(std::string_view inner) {
  std::string key;
  for (size_t i = 0; i < inner.size() && key.size() <= 8; ++i) {
    char c = inner[i];
    if (c == '\\' && i + 1 < inner.size()) {
      const char e = inner[++i];
      if (e == 'u' && i + 4 < inner.size()) {
        int code = 0;
        for (size_t k = 1; k <= 4; ++k) {
          const int d = hexDigit(inner[i + k]);
          if (d < 0) return false;
          code = code * 16 + d;
        }
        if (code >= 0x80) return false;
        c = static_cast<char>(code);
        i += 4;
      } else if (e == '"' || e == '\\' || e == '/') {
        c = e;
      } else {
        return false;  // the other escapes stand for control characters
      }
    }
    key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key == "password" || key == "token";
}

size_t skipSpace(std::string_view text, size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  return i;
}

// The values of the keys "password" and "token" replaced, as far as the text
// can be read as JSON; a string cut short is replaced to the end.
std::string redactKeys(std::string_view text) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while ((i = text.find('"', i)) != npos) {
    const size_t end = stringEnd(text, i);
    if (end == npos) break;
    size_t v = skipSpace(text, end);
    if (!isSecretKey(text.substr(i + 1, end - i - 2)) || v >= text.size() || text[v] != ':') {
      i = end;
      continue;
    }
    v = skipSpace(text, v + 1);
    if (v >= text.size() || text[v] == '{' || text[v] == '[') {  // a container's own keys are looked at in turn
      i = v;
      continue;
    }
    size_t valueEnd = text[v] == '"' ? stringEnd(text, v) : text.find_first_of(",}] \t\r\n", v);
    if (valueEnd == npos) valueEnd = text.size();
    out.append(text.substr(copied, v - copied));
    out += '"';
    out += kRedacted;
    out += '"';
    copied = i = valueEnd;
  }
  out.append(text.substr(copied));
  return out;
}

void replaceAll(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (size_t at = text.find(secret); at != npos; at = text.find(secret, at + kRedacted.size())) {
    text.replace(at, secret.size(), kRedacted);
  }
}

// The forms a secret takes inside a JSON string: as it is, with only the
// quotation mark, the backslash and control characters escaped (as most
// writers do), and as this emulator's writer escapes it.
std::vector<std::string> jsonForms(const std::string& secret) {
  std::vector<std::string> forms{secret};
  std::string minimal;
  for (char c : secret) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      minimal += '\\';
      minimal += c;
    } else if (u < 0x20) {
      minimal += fmt::format("\\u{:04x}", u);
    } else {
      minimal += c;
    }
  }
  std::string ours;
  wire::AppendQuoted(ours, secret);
  ours = ours.substr(1, ours.size() - 2);
  for (auto* form : {&minimal, &ours}) {
    if (std::find(forms.begin(), forms.end(), *form) == forms.end()) forms.push_back(std::move(*form));
  }
  return forms;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// RFC 3339 in UTC with milliseconds.
std::string timeText(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const auto secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// A body cut to the bound, not inside a UTF-8 sequence.
void cut(std::string& body) {
  if (body.size() <= Recorder::kMaxBody) return;
  size_t at = Recorder::kMaxBody;
  while (at > 0 && (static_cast<unsigned char>(body[at]) & 0xC0) == 0x80) --at;
  body.resize(at);
}

}  // namespace

Recorder::Recorder(std::vector<std::string> secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (auto& form : jsonForms(s)) {
      if (std::find(secrets_.begin(), secrets_.end(), form) == secrets_.end()) secrets_.push_back(std::move(form));
    }
  }
  // Longer first, so that a secret inside another does not leave the rest of it.
  std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

Recorder::~Recorder() {
  if (fd_ >= 0) ::close(fd_);
}

Error Recorder::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("cannot open the request record {}: {}", path, std::strerror(errno));
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = path;
  return {};
}

void Recorder::AddIssued(const std::string& token) {
  if (token.empty()) return;
  std::lock_guard lock(issuedMu_);
  issuedLength_ = token.size();
  // As many as the login keeps at most.
  if (issuedOrder_.size() >= 100000) {
    issued_.erase(issuedOrder_.front());
    issuedOrder_.pop_front();
  }
  if (issued_.insert(token).second) issuedOrder_.push_back(token);
}

// Issued tokens are lowercase hex: each window of their length in a run of
// hex digits is looked up.
void Recorder::replaceIssued(std::string& text) const {
  std::lock_guard lock(issuedMu_);
  const size_t n = issuedLength_;
  if (issued_.empty()) return;
  size_t i = 0;
  while (i < text.size()) {
    if (!isHex(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && isHex(text[end])) ++end;
    std::string window;
    for (size_t k = i; k + n <= end;) {
      window.assign(text, k, n);
      if (issued_.count(window) == 0) {
        ++k;
        continue;
      }
      text.replace(k, n, kRedacted);
      end -= n - kRedacted.size();
      k += kRedacted.size();
    }
    i = std::max(end, i + 1);
  }
}

std::string Recorder::Redact(std::string_view text, std::string_view credential) const {
  std::string out = redactKeys(text);
  if (!credential.empty()) {
    for (const auto& form : jsonForms(std::string(credential))) replaceAll(out, form);
  }
  for (const auto& s : secrets_) replaceAll(out, s);
  replaceIssued(out);
  return out;
}

Error Recorder::Add(Exchange e) {
  // Cut after the secrets are gone, so that no part of one is left at the
  // end; the size of a body that was cut, as it came.
  auto clean = [&](std::string& text) -> std::optional<size_t> {
    const size_t size = text.size();
    text = Redact(text, e.Credential);
    if (text.size() <= kMaxBody) return std::nullopt;
    cut(text);
    return size;
  };
  wire::JsonOut out;
  out.Key("seq").Int(static_cast<int64_t>(e.Seq));
  out.Key("time").String(timeText(e.Time));
  out.Key("method");
  e.Method ? out.String(Redact(*e.Method, e.Credential)) : out.Null();
  out.Key("path");
  e.Path ? out.String(Redact(*e.Path, e.Credential)) : out.Null();
  out.Key("status");
  e.Status ? out.Int(*e.Status) : out.Null();
  out.Key("duration_ms").Double(std::round(std::chrono::duration<double, std::milli>(e.Duration).count() * 1000) / 1000);
  if (e.Fault) out.Key("fault").String(*e.Fault);
  for (auto [key, body] : {std::pair{"request", &e.Request}, std::pair{"reply", &e.Reply}}) {
    const auto size = clean(*body);
    out.Key(key).String(*body);
    if (size) out.Key(std::string(key) + "_bytes").Int(static_cast<int64_t>(*size));
  }
  std::string line = "{" + out.Take() + "}\n";

  std::lock_guard lock(mu_);
  Error err;
  if (fd_ >= 0) {
    // One write per line; O_APPEND puts each at the end, the lock keeps a
    // short write's rest next to its start.
    for (size_t off = 0; off < line.size();) {
      const ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = Errorf("cannot write the request record {}: {}", path_, n < 0 ? std::strerror(errno) : "nothing written");
        break;
      }
      off += static_cast<size_t>(n);
    }
  }
  line.pop_back();
  if (recent_.size() >= kRecent) recent_.pop_front();
  recent_.push_back(std::move(line));
  return err;
}

std::string Recorder::Recent() const {
  std::lock_guard lock(mu_);
  std::string out = "[";
  for (const auto& line : recent_) {
    if (out.size() > 1) out += ',';
    out += line;
  }
  out += ']';
  return out;
}

}  // namespace tolvane::emulator
