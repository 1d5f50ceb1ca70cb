#pragma once
// An HTTP/2 server on 127.0.0.1 for the tests of multiplexing: Debian's
// nghttpd serving files from a temporary directory over TLS, with a test
// certificate, started by its PID and stopped with this object.

#include <map>
#include <memory>
#include <string>

#include "testing/process.hpp"
#include "testing/test_certificate.hpp"

namespace tolvane::testing {

class H2Server {
 public:
  // Serves each path with its body (for every method). Available() says
  // whether it runs; without nghttpd installed it does not.
  explicit H2Server(const std::map<std::string, std::string>& files);
  ~H2Server();
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  [[nodiscard]] bool Available() const { return process_ != nullptr; }
  // Why it does not run.
  [[nodiscard]] const std::string& Problem() const { return problem_; }
  [[nodiscard]] int Port() const { return port_; }
  // "https://127.0.0.1:{port}".
  [[nodiscard]] std::string BaseURL() const;
  [[nodiscard]] std::string CertificatePEM() const { return cert_.PEM(); }

 private:
  TestCertificate cert_;
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
  std::string problem_;
};

}  // namespace tolvane::testing
