#pragma once
// URLs as the transport parses them: a libcurl URL handle, the parts an attempt
// reads, a per-thread cache of the URLs parsed last, and their origins.

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "tolvane/v2/error.hpp"

namespace tolvane::internal::http {

// A libcurl URL handle that frees itself.
class URLHandle {
 public:
  URLHandle() : u_(curl_url()) {}
  ~URLHandle() { curl_url_cleanup(u_); }
  URLHandle(const URLHandle&) = delete;
  URLHandle& operator=(const URLHandle&) = delete;

  CURLUcode Parse(const std::string& url) {
    if (u_ == nullptr) return CURLUE_OUT_OF_MEMORY;
    // Any scheme parses: an unsupported one is a failure of the attempt, not of the request.
    return curl_url_set(u_, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  // A copy of a parsed URL; false when out of memory.
  bool CopyFrom(const URLHandle& other) {
    CURLU* copy = curl_url_dup(other.u_);
    if (copy == nullptr) return false;
    curl_url_cleanup(u_);
    u_ = copy;
    return true;
  }
  std::string Get(CURLUPart part) const {
    char* s = nullptr;
    if (curl_url_get(u_, part, &s, 0) != CURLUE_OK) return {};
    std::string out(s);
    curl_free(s);
    return out;
  }
  CURLU* get() const { return u_; }

 private:
  CURLU* u_;
};

// What an attempt to a URL without a valid scheme fails with.
inline constexpr std::string_view kNoScheme = "URL without a valid scheme (http or https)";

// A parsed URL with the parts an attempt reads, and the URL as logs show it.
struct URLParts {
  URLHandle Handle;
  std::string Text;  // the URL as given, which Handle was parsed from
  std::string Scheme, Host, Port, Shown;
  bool NoScheme = false;  // see parseURLCached; Handle holds nothing then
  bool HasQuery = false, HasFragment = false;

  // A copy of other; false when out of memory.
  bool CopyFrom(const URLParts& other) {
    if (!Handle.CopyFrom(other.Handle)) return false;
    Text = other.Text;
    Scheme = other.Scheme;
    Host = other.Host;
    Port = other.Port;
    Shown = other.Shown;
    NoScheme = other.NoScheme;
    HasQuery = other.HasQuery;
    HasFragment = other.HasFragment;
    return true;
  }
};

// Parses url into u: the parts, and the URL as logs show it (its password
// hidden). The error reads `parse "{redacted url}": {reason}`. A URL without a
// valid scheme (an empty or scheme-less base URL) parses, with NoScheme set:
// like an unsupported scheme it fails each attempt, not the request. Goes
// through the thread's cache of the URLs it parsed last: a client asks for the
// same dozen URLs over and over, and copying a parsed URL costs a third of
// parsing it and reading its parts.
[[nodiscard]] Error parseURLCached(URLParts& u, const std::string& url);

// The check of a request's URL beyond parsing. Every request is a base URL
// (the controller's, the login's) with a path appended, and no path holds a
// query or a fragment: a URL with one comes from a base URL that cannot be
// right, where the path would become part of the query or fragment and every
// call would reach the base URL's own path (a 404 each time). The error reads
// `a query in the base URL of "{redacted url}": ...` (or a fragment).
[[nodiscard]] Error CheckRequestURL(const URLParts& u);

// Scheme, host and port of u, lower case and the port always given
// ("http://host:80"), as connections are shared.
[[nodiscard]] std::string OriginOf(const URLParts& u);
// Whether a and b have the same scheme, host and port, as credentials are scoped.
[[nodiscard]] bool SameOrigin(const URLParts& a, const URLParts& b);

}  // namespace tolvane::internal::http
