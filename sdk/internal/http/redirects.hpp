#pragma once
// Redirects as an attempt follows them by hand rather than through libcurl, so
// that each hop gets the proxy its own URL calls for and none goes from https
// to http: which statuses are followed, where each hop goes with which method,
// body and credentials, and which redirects are refused.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/http/url.hpp"
#include "tolvane/v2/error.hpp"

namespace tolvane::internal::http {

// The statuses a redirect is followed for.
[[nodiscard]] constexpr bool IsFollowed(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// How much of a redirect's own body is read before the next hop.
inline constexpr std::size_t kRedirectBodyLimit = 4096;

// One hop of an attempt: the request as it goes to one URL.
struct Hop {
  std::string_view Method;
  const URLParts* URL = nullptr;
  const std::string* Body = nullptr;  // null: no body
  bool WithCredentials = true;        // false: Authorization and Cookie stay behind
};

// The hops of one attempt, from the request's own URL on.
class Redirects {
 public:
  // first must outlive the chain. crossOrigin false: a redirect to another
  // scheme, host or port is refused (for a request whose body holds a password).
  Redirects(std::string_view method, const URLParts& first, const std::string* body, long maxRedirects,
            bool crossOrigin)
      : hop_{method, &first, body}, first_(first), max_(maxRedirects), crossOrigin_(crossOrigin) {}
  Redirects(const Redirects&) = delete;
  Redirects& operator=(const Redirects&) = delete;

  [[nodiscard]] const Hop& Current() const { return hop_; }
  // Whether the current hop goes to the request's own URL.
  [[nodiscard]] bool AtFirst() const { return hop_.URL == &first_; }

  // Moves on to location (resolved against the current hop's URL), where an
  // answer of status pointed. A 303, and a 301 or 302 after a POST, turn the
  // request into a GET without body; a 307 or 308 repeats it as it was.
  // Credentials go only to the request's own origin. The error is the
  // attempt's failure: too many redirects, a location that does not parse, a
  // redirect to a scheme other than http and https, from https to http, or
  // to another origin when crossOrigin is false.
  [[nodiscard]] Error Follow(long status, const std::string& location);

 private:
  Hop hop_;
  const URLParts& first_;
  long followed_ = 0;
  const long max_;
  const bool crossOrigin_;
  std::unique_ptr<URLParts> next_;  // the current hop's URL after the first
};

}  // namespace tolvane::internal::http
