// The trust anchors handed to OpenSSL, the shares of TLS sessions and name
// lookups, and the cache of CA files.

#include "internal/http/trust.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

namespace tolvane::internal::http {

// The certificates a trust configuration accepts as anchors, parsed once per
// process and handed to the certificate store of every new TLS connection
// through a lookup method. libcurl itself builds each connection's store from
// the CA bundle anew (it caches the store per multi handle only, and every
// operation has its own): for the system's bundle that took 25-30 ms per
// operation here, several times the handshake. Immutable once built, so
// connections on any thread read it without locks.
class TrustAnchors {
 public:
  // The certificates of PEM text, or null when it holds none.
  static const TrustAnchors* FromPEM(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    const TrustAnchors* anchors = bio != nullptr ? fromBIO(bio) : nullptr;
    BIO_free(bio);
    return anchors;
  }
  // The certificates of a PEM file, or null when it holds none or is unreadable.
  static const TrustAnchors* FromFile(const char* path) {
    BIO* bio = BIO_new_file(path, "r");
    const TrustAnchors* anchors = bio != nullptr ? fromBIO(bio) : nullptr;
    BIO_free(bio);
    return anchors;
  }

  // Adds the anchors to the store of a new TLS context, in front of the
  // lookups libcurl adds after this (the CA directory).
  bool Install(SSL_CTX* ctx) const {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(SSL_CTX_get_cert_store(ctx), method());
    if (lookup == nullptr) return false;
    return X509_LOOKUP_set_method_data(lookup, const_cast<TrustAnchors*>(this)) == 1;
  }

  TrustAnchors(const TrustAnchors&) = delete;
  TrustAnchors& operator=(const TrustAnchors&) = delete;

 private:
  TrustAnchors() = default;
  ~TrustAnchors() = default;  // never freed: connections may use it until the process ends

  static const TrustAnchors* fromBIO(BIO* bio) {
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    if (infos == nullptr) return nullptr;
    auto* anchors = new TrustAnchors();
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509* cert = sk_X509_INFO_value(infos, i)->x509;
      int ok = 0;
      const unsigned long hash =
          cert != nullptr ? X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, &ok) : 0;
      if (ok == 1 && X509_up_ref(cert) == 1) anchors->bySubject_.emplace(hash, cert);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (anchors->bySubject_.empty()) {
      delete anchors;
      return nullptr;
    }
    return anchors;
  }

  // As OpenSSL's CA directory lookup does: the certificates with the wanted
  // subject go into the connection's store, where chain building finds them.
  static int getBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
    if (type != X509_LU_X509) return 0;
    const auto* self = static_cast<const TrustAnchors*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    if (self == nullptr || store == nullptr || ok != 1) return 0;
    int found = 0;
    auto [first, last] = self->bySubject_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      X509* cert = it->second;
      if (X509_NAME_cmp(X509_get_subject_name(cert), name) != 0) continue;
      X509_STORE_add_cert(store, cert);  // a second copy of one is ignored
      if (found == 0) found = X509_OBJECT_set1_X509(ret, cert);
    }
    return found;
  }

  static X509_LOOKUP_METHOD* method() {
    static X509_LOOKUP_METHOD* m = [] {
      X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("tolvane trust anchors");
      if (made != nullptr) X509_LOOKUP_meth_set_get_by_subject(made, &getBySubject);
      return made;
    }();
    return m;
  }

  std::unordered_multimap<unsigned long, X509*> bySubject_;  // by X509_NAME_hash_ex of the subject
};

ConnectionShare* ConnectionShare::For(const std::string& caBlob) {
  static std::mutex mu;
  // Never freed, see the class.
  static auto* shares = new std::map<std::string, ConnectionShare*>();
  std::lock_guard lock(mu);
  ConnectionShare*& share = (*shares)[caBlob];
  if (share == nullptr) share = new ConnectionShare(caBlob);
  return share;
}

const TrustAnchors* ConnectionShare::Anchors() {
  std::call_once(anchorsOnce_, [this] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->ssl_version == nullptr || std::strncmp(info->ssl_version, "OpenSSL/", 8) != 0)
      return;
    if (!caBlob_.empty()) {
      anchors_ = TrustAnchors::FromPEM(caBlob_);
      return;
    }
    // libcurl's own default bundle, as it would load it.
    CURL* probe = curl_easy_init();
    char* path = nullptr;
    if (probe != nullptr && curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) {
      anchors_ = TrustAnchors::FromFile(path);
    }
    if (probe != nullptr) curl_easy_cleanup(probe);
  });
  return anchors_;
}

CURLcode onSSLContext(CURL* /*easy*/, void* sslContext, void* anchors) {
  return static_cast<const TrustAnchors*>(anchors)->Install(static_cast<SSL_CTX*>(sslContext)) ? CURLE_OK
                                                                                               : CURLE_OUT_OF_MEMORY;
}

// The contents of a CA file, read once per version of the file: the system's
// bundle took 0.2-0.3 ms to read for every operation. A file whose inode, size
// or modification time changed is read again, so a rotated bundle is used.
Result<std::shared_ptr<const std::string>> readCAFile(const std::string& path) {
  struct Version {
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    timespec Modified{};
    bool operator==(const Version& o) const {
      return Device == o.Device && Inode == o.Inode && Size == o.Size && Modified.tv_sec == o.Modified.tv_sec &&
             Modified.tv_nsec == o.Modified.tv_nsec;
    }
  };
  struct Entry {
    Version Seen;
    std::shared_ptr<const std::string> Data;
  };
  static std::mutex mu;
  static auto* cache = new std::map<std::string, Entry>();  // never freed, as the shares

  struct stat st {};
  const bool known = ::stat(path.c_str(), &st) == 0;
  const Version now{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  if (known) {
    std::lock_guard lock(mu);
    if (auto it = cache->find(path); it != cache->end() && it->second.Seen == now) return it->second.Data;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  if (in) data << in.rdbuf();
  if (!in || in.bad()) return Unexpected(Errorf("failed to read CA file \"{}\": {}", path, std::strerror(errno)));
  auto contents = std::make_shared<const std::string>(data.str());
  if (known) {
    std::lock_guard lock(mu);
    (*cache)[path] = Entry{now, contents};
  }
  return contents;
}

}  // namespace tolvane::internal::http
