#pragma once
// The process-wide pool of the easy handles that sessions borrow.

#include <curl/curl.h>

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

}  // namespace tolvane::internal::http
