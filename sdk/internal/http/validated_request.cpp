// The request check: method, URL and headers, with the URL checked last kept.

#include "internal/http/validated_request.hpp"

#include "internal/http/header_check.hpp"

namespace tolvane::internal::http {

const std::string& CheckedURL::Origin() const {
  // Every attempt of a call on the shared pool, and every call of a kept session, asks again.
  if (origin_.empty()) origin_ = OriginOf(Parts);
  return origin_;
}

Result<ValidatedRequest> ValidateRequest(const Request& req, std::shared_ptr<const CheckedURL>& last) {
  if (!last || last->Parts.Text != req.URL || last->Method != req.Method) {
    if (!req.Method.empty() && !IsToken(req.Method)) return Unexpected(Errorf("invalid method \"{}\"", req.Method));
    auto checked = std::make_shared<CheckedURL>();
    checked->Method = req.Method;
    if (auto err = parseURLCached(checked->Parts, req.URL)) return Unexpected(err);
    if (auto err = CheckRequestURL(checked->Parts)) return Unexpected(err);
    last = std::move(checked);
  }
  if (auto err = CheckHeaders(req)) return Unexpected(err);
  return ValidatedRequest(req, last);
}

}  // namespace tolvane::internal::http
