// URL parsing through libcurl, the cache of parsed URLs, and origins.

#include "internal/http/url.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "internal/ascii.hpp"
#include "internal/redact.hpp"

namespace tolvane::internal::http {

namespace {

// A URL without a valid scheme (an empty or scheme-less base URL) parses, with
// noScheme set: like an unsupported scheme it fails each attempt, not the request.
Error parseURL(URLHandle& u, const std::string& url, bool& noScheme) {
  noScheme = false;
  // libcurl rejects most of these itself, but would read a NUL as the end.
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return Errorf("parse {:?}: invalid control character in URL", RedactURL(url));
  }
  if (CURLUcode rc = u.Parse(url); rc != CURLUE_OK) {
    if (rc == CURLUE_BAD_SCHEME) {
      noScheme = true;
      return {};
    }
    return Errorf("parse {:?}: {}", RedactURL(url), curl_url_strerror(rc));
  }
  return {};
}

// The default port of a scheme when the URL names none.
std::string_view effectivePort(const URLParts& u) {
  if (!u.Port.empty()) return u.Port;
  return equalFoldASCII(u.Scheme, "https") ? "443" : "80";
}

}  // namespace

Error parseURLCached(URLParts& u, const std::string& url) {
  constexpr std::size_t kKeep = 32;
  thread_local std::unordered_map<std::string, std::unique_ptr<URLParts>> parsed;
  if (auto it = parsed.find(url); it != parsed.end() && u.CopyFrom(*it->second)) return {};
  bool noScheme = false;
  if (auto err = parseURL(u.Handle, url, noScheme)) return err;
  u.NoScheme = noScheme;
  u.Text = url;
  u.Shown = RedactURL(url);
  if (noScheme) return {};
  u.Scheme = u.Handle.Get(CURLUPART_SCHEME);
  u.Host = u.Handle.Get(CURLUPART_HOST);
  u.Port = u.Handle.Get(CURLUPART_PORT);
  u.HasQuery = !u.Handle.Get(CURLUPART_QUERY).empty();
  u.HasFragment = !u.Handle.Get(CURLUPART_FRAGMENT).empty();
  auto keep = std::make_unique<URLParts>();
  if (!keep->CopyFrom(u)) return {};
  if (parsed.size() >= kKeep) parsed.clear();
  parsed.insert_or_assign(url, std::move(keep));
  return {};
}

Error CheckRequestURL(const URLParts& u) {
  if (!u.HasQuery && !u.HasFragment) [[likely]] return {};
  return Errorf("{} in the base URL of {:?}: the path of every call would go into it",
                u.HasQuery ? "a query" : "a fragment", u.Shown);
}

std::string OriginOf(const URLParts& u) {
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

bool SameOrigin(const URLParts& a, const URLParts& b) {
  return equalFoldASCII(a.Scheme, b.Scheme) && equalFoldASCII(a.Host, b.Host) && effectivePort(a) == effectivePort(b);
}

}  // namespace tolvane::internal::http
