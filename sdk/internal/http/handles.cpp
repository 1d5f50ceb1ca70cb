// The pool of idle easy handles.

#include "internal/http/handles.hpp"

#include <cstddef>
#include <mutex>
#include <vector>

namespace tolvane::internal::http {

namespace {

// Enough for the threads that call at once in most programs; each idle
// handle holds some 30 KiB.
constexpr std::size_t kKeep = 16;

std::mutex& mu() {
  static std::mutex m;
  return m;
}

// Never freed: a static destructor could run while another thread still
// makes calls during exit.
std::vector<CURL*>& idle() {
  static auto* handles = new std::vector<CURL*>();
  return *handles;
}

}  // namespace

CURL* EasyHandles::Take() {
  {
    std::lock_guard lock(mu());
    if (!idle().empty()) {
      CURL* e = idle().back();
      idle().pop_back();
      return e;
    }
  }
  return curl_easy_init();
}

void EasyHandles::Give(CURL* e) {
  {
    std::lock_guard lock(mu());
    if (idle().size() < kKeep) {
      idle().push_back(e);
      return;
    }
  }
  curl_easy_cleanup(e);
}

}  // namespace tolvane::internal::http
