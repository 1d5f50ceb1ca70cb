#pragma once
// The libcurl handles a session borrows: the process-wide pool of easy
// handles, and header lists that free themselves.

#include <curl/curl.h>

#include <string>

namespace tolvane::internal::http {

// Easy handles outlive their sessions: making and freeing one costs about a
// twelfth of a whole loopback request. A handle holds no connection of its own once it
// is off its multi handle, it is reset when it comes back, and its TLS
// sessions and name lookups live in the share, so a handle taken from here
// carries nothing over from its last session.
class EasyHandles {
 public:
  // An idle handle, or a new one (null when libcurl cannot make one).
  static CURL* Take();
  // e has been reset and is on no multi handle.
  static void Give(CURL* e);
};

// A libcurl header list that frees itself.
struct HeaderList {
  curl_slist* Head = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(Head); }
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(Head, line.c_str());
    if (next == nullptr) return false;
    Head = next;
    return true;
  }
};

}  // namespace tolvane::internal::http
