// Making the test certificate with OpenSSL: a fresh key, the certificate
// signed with it, and both in PEM form.

#include "testing/test_certificate.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tolvane::testing {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "TestCertificate: %s failed\n", what);
  std::abort();
}

// write must return 1 on success, as OpenSSL's PEM writers do. The bytes belong to the memory BIO,
// so they are copied into the string before BIO_free.
template <typename Write>
std::string toPem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || write(bio) != 1) die("PEM encoding");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

}  // namespace

TestCertificate::TestCertificate() {
  key_ = EVP_EC_gen("P-256");
  cert_ = X509_new();
  if (key_ == nullptr || cert_ == nullptr) die("key generation");
  // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert_, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
  // Starting 60 seconds back tolerates a slightly slower clock; the end is 86,400 seconds from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 24L * 3600);
  X509_set_pubkey(cert_, key_);
  X509_NAME* name = X509_get_subject_name(cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject makes it self-issued, so the subject name has to be complete first.
  X509_set_issuer_name(cert_, name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair<int, const char*>{NID_subject_alt_name, "DNS:localhost,DNS:controller.test,IP:127.0.0.1"},
                            {NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) die("certificate extension");
    // X509_add_ext stores its own copy, so ext is still ours to free; -1 appends it.
    X509_add_ext(cert_, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after every field and extension, as a later change would invalidate the
  // signature. The result is the signature's length, with 0 for failure.
  if (X509_sign(cert_, key_, EVP_sha256()) == 0) die("signing");

  certPem_ = toPem([this](BIO* b) { return PEM_write_bio_X509(b, cert_); });
  keyPem_ = toPem([this](BIO* b) { return PEM_write_bio_PrivateKey(b, key_, nullptr, nullptr, 0, nullptr, nullptr); });
}

TestCertificate::~TestCertificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

}  // namespace tolvane::testing
