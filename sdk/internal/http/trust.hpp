#pragma once
// The trust of TLS connections: the CA bundle of a transport's settings (a CA
// file read once per version of the file), the anchors parsed from a bundle
// once per process, and the process-wide share of TLS sessions and name
// lookups of each trust.

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "tolvane/v2/error.hpp"

namespace tolvane::internal::http {

class TrustAnchors;  // trust.cpp

// The contents of a CA file; "failed to read CA file \"{path}\": {reason}".
[[nodiscard]] Result<std::shared_ptr<const std::string>> readCAFile(const std::string& path);

// What the pools of all transports with the same trust share process-wide:
// TLS sessions, so that a new connection to a server seen before resumes its
// session (an abbreviated handshake, about 1.3 ms here instead of 2.0 ms) and
// the name lookup cache. Never connections: every transport keeps its own
// pool, and CURL_LOCK_DATA_CONNECT is not shared. There is one share per
// trust configuration (CAFile and CAPem), so that no transport resumes a
// session whose server was verified against a trust it does not have.
// Shares live until the process ends: libcurl refuses to clean up a share
// that a handle still uses, and handles may outlive any static destructor.
class ConnectionShare {
 public:
  // The share for transports whose CA bundle is caBlob (empty: the system's
  // trust). Never null.
  static ConnectionShare* For(const std::string& caBlob);

  // The libcurl share, or null when libcurl cannot make one (calls then work unshared).
  [[nodiscard]] CURLSH* Handle() const { return handle_; }

  // The anchors of this trust, parsed at the first call; null when libcurl
  // does not use OpenSSL or the bundle holds no certificate, and libcurl then
  // loads the bundle for each connection itself.
  [[nodiscard]] const TrustAnchors* Anchors();

  explicit ConnectionShare(std::string caBlob) : caBlob_(std::move(caBlob)), handle_(curl_share_init()) {
    if (handle_ == nullptr) return;
    bool ok = curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &ConnectionShare::lock) == CURLSHE_OK &&
              curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &ConnectionShare::unlock) == CURLSHE_OK &&
              curl_share_setopt(handle_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
              curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
              curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    if (!ok) {
      curl_share_cleanup(handle_);
      handle_ = nullptr;
    }
  }
  ~ConnectionShare() = delete;  // see above
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;

 private:
  // libcurl takes one lock per kind of shared data (the share's own
  // bookkeeping among them) and never two at once, so one mutex per kind
  // serialises each cache without ordering concerns. Transfers on other
  // threads contend only while they look up or store a session or an address.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ConnectionShare*>(self)->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ConnectionShare*>(self)->locks_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    return data >= 0 && data < CURL_LOCK_DATA_LAST ? static_cast<std::size_t>(data) : 0;
  }

  const std::string caBlob_;
  CURLSH* handle_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::once_flag anchorsOnce_;
  const TrustAnchors* anchors_ = nullptr;
};

// libcurl's CURLOPT_SSL_CTX_FUNCTION: adds the anchors given as its data to a
// new TLS context.
CURLcode onSSLContext(CURL* easy, void* sslContext, void* anchors);

}  // namespace tolvane::internal::http
