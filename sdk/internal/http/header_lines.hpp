#pragma once
// The header lines of a hop's request as libcurl reads them: the request's
// own headers exactly as it has them, and the removal of libcurl's defaults,
// kept in buffers that are reused from request to request.

#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/v2/http.hpp"

namespace tolvane::internal::http {

// A libcurl header list in two buffers: libcurl only reads the nodes and
// their lines, and each append to a curl_slist would cost two allocations.
class HeaderLines {
 public:
  void Clear() {
    used_ = 0;
    starts_.clear();
  }
  // Adds the line a + b + c.
  void Add(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    const std::size_t n = a.size() + b.size() + c.size() + 1;
    // The buffer only grows: the lines of the next request are written over
    // those of the last, without clearing it first.
    if (text_.size() - used_ < n) text_.resize(std::max(used_ + n, 2 * text_.size()));
    char* d = text_.data() + used_;
    starts_.push_back(used_);
    used_ += n;
    std::char_traits<char>::copy(d, a.data(), a.size());
    std::char_traits<char>::copy(d + a.size(), b.data(), b.size());
    std::char_traits<char>::copy(d + a.size() + b.size(), c.data(), c.size());
    d[n - 1] = '\0';
  }
  // The list of the lines added since Clear; valid until the next Clear or Add.
  curl_slist* Head() {
    nodes_.resize(starts_.size());
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      nodes_[i].data = text_.data() + starts_[i];
      nodes_[i].next = i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr;
    }
    return nodes_.empty() ? nullptr : nodes_.data();
  }

 private:
  std::string text_;      // the lines, each ending in a NUL, then what is left of earlier ones
  std::size_t used_ = 0;  // the bytes of text_ that the lines since Clear take
  std::vector<std::size_t> starts_;
  std::vector<curl_slist> nodes_;
};

// Writes req's headers into lines, leaving out Authorization and Cookie
// without credentials, and returns the list. libcurl would otherwise add
// "Accept: */*", a form Content-Type for bodies, and "Expect: 100-continue"
// for bodies over 1 MiB; an empty line ("Name:") removes such a default. May
// throw std::bad_alloc.
[[nodiscard]] curl_slist* RequestHeaderList(HeaderLines& lines, const Request& req, bool withCredentials);

}  // namespace tolvane::internal::http
