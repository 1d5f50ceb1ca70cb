#pragma once
// The checks a request passes before any attempt sends it, and the proof that
// it passed them: a session performs only a ValidatedRequest, and only the
// check makes one.

#include <memory>
#include <string>

#include "internal/http/url.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/http.hpp"

namespace tolvane::internal::http {

// The method and URL a check passed, parsed once for every attempt and hop
// that starts from them: libcurl reads a CURLU without changing it, and
// parsing costs more than the rest of setting up an attempt.
struct CheckedURL {
  std::string Method;
  URLParts Parts;

  // Scheme, host and port (lower case, the port always given), as connections
  // are shared; made when first asked for.
  [[nodiscard]] const std::string& Origin() const;

 private:
  mutable std::string origin_;
};

class ValidatedRequest {
 public:
  // The request as it was checked. Its method, URL and headers must not
  // change while this lives.
  [[nodiscard]] const Request& Get() const { return *req_; }
  [[nodiscard]] const CheckedURL& URL() const { return *url_; }
  // The URL as errors and logs show it (its password hidden).
  [[nodiscard]] const std::string& ShownURL() const { return url_->Parts.Shown; }

 private:
  ValidatedRequest(const Request& req, std::shared_ptr<const CheckedURL> url) : req_(&req), url_(std::move(url)) {}
  friend Result<ValidatedRequest> ValidateRequest(const Request& req, std::shared_ptr<const CheckedURL>& last);

  const Request* req_;
  std::shared_ptr<const CheckedURL> url_;
};

// The checks: a method token (empty means GET); a URL that parses (one
// without a valid scheme parses, and fails each attempt instead) with neither
// a query nor a fragment (CheckRequestURL); header names that are tokens and
// values without control characters (CheckHeaders). The error reads
// `invalid method "{method}"`, `parse "{redacted url}": {reason}`,
// CheckRequestURL's or CheckHeaders'. last holds the URL checked last, taken
// again when req has the same method and URL (a kept session is asked for the
// same request over and over); req must outlive the result.
[[nodiscard]] Result<ValidatedRequest> ValidateRequest(const Request& req, std::shared_ptr<const CheckedURL>& last);

}  // namespace tolvane::internal::http
