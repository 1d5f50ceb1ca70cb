// The rules of following a redirect.

#include "internal/http/redirects.hpp"

#include "internal/ascii.hpp"

namespace tolvane::internal::http {

Error Redirects::Follow(long status, const std::string& location) {
  if (followed_ >= max_) return Errorf("Maximum ({}) redirects followed", followed_);
  ++followed_;
  auto target = std::make_unique<URLParts>();
  if (auto err = parseURLCached(*target, location)) return Errorf("redirect: {}", err);
  const std::string shownTarget = fmt::format("{:?}", target->Shown);
  if (target->NoScheme || (!equalFoldASCII(target->Scheme, "http") && !equalFoldASCII(target->Scheme, "https"))) {
    return Errorf("refused to follow a redirect to {}: not an http or https URL", shownTarget);
  }
  if (equalFoldASCII(hop_.URL->Scheme, "https") && !equalFoldASCII(target->Scheme, "https")) {
    return Errorf("refused to follow a redirect from https to http ({})", shownTarget);
  }
  if (!crossOrigin_ && !SameOrigin(first_, *target)) {
    return Errorf("refused to follow a redirect to another scheme, host or port ({})", shownTarget);
  }
  if ((status == 303 && hop_.Method != "HEAD") || ((status == 301 || status == 302) && hop_.Method == "POST")) {
    hop_.Method = "GET";
    hop_.Body = nullptr;
  }
  next_ = std::move(target);  // the hop before is done with its URL
  hop_.URL = next_.get();
  hop_.WithCredentials = SameOrigin(first_, *next_);
  return {};
}

}  // namespace tolvane::internal::http
