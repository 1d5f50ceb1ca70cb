#pragma once
// A TLS certificate made at test time, so no key material lives in the tree.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace tolvane::testing {

// A self-signed EC P-256 certificate (its own CA) for "localhost",
// "controller.test" (a name that only a test proxy resolves) and 127.0.0.1,
// valid from a minute ago for one day. A client trusts it through
// HTTPClient::CAPem = PEM().
class TestCertificate {
 public:
  TestCertificate();
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  // The certificate in PEM form.
  [[nodiscard]] const std::string& PEM() const { return certPem_; }
  // The private key in PEM form (PKCS #8, unencrypted).
  [[nodiscard]] const std::string& KeyPEM() const { return keyPem_; }
  // Owned by this object; servers that take them add their own reference.
  [[nodiscard]] X509* Certificate() const { return cert_; }
  [[nodiscard]] EVP_PKEY* Key() const { return key_; }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::string certPem_;
  std::string keyPem_;
};

}  // namespace tolvane::testing
