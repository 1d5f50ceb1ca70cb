// Runs the demonstration program against the emulator in both
// authentication modes, with and without failures, and checks that nothing
// it writes (standard output and standard error) holds the token or the
// password; that a password in the base URL shows only redacted; and that a
// self-signed certificate is refused unless the HTTP settings trust it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tolvane/emulator/emulator.hpp"
#include "testing/matchers.hpp"
#include "testing/process.hpp"
#include "testing/test_certificate.hpp"
#include "tolvane/v2/tolvane.hpp"

namespace tolvane {
namespace {

using namespace tolvane::testing::matchers;
using tolvane::testing::ProcessOptions;
using tolvane::testing::ProgramRun;
using tolvane::testing::RunProgram;

// Distinct from every other text, so any sighting is a leak.
constexpr const char* kToken = "tok-5e3c9a1f7b-secret";
constexpr const char* kUser = "demo-user";
constexpr const char* kPassword = "pw-8b7d2c4e91-secret";
constexpr const char* kWrongPassword = "pw-wrong-33f1a0-secret";
constexpr const char* kURLPassword = "url-pw-6d02c9-secret";

// Runs the program with the environment minus the VEXLO_ and proxy
// variables, plus env. A run that outlives its minute is killed.
ProgramRun runDemo(const std::map<std::string, std::string>& env) {
#ifndef COMPREHENSIVE_BINARY
  ADD_FAILURE() << "built without the demonstration program";
  return {};
#else
  ProcessOptions o;
  o.Env = env;
  o.Drop = [](std::string_view name) {
    std::string lower(name);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return tolvane::testing::VexloVariable(name) || lower.find("proxy") != std::string::npos;
  };
  ProgramRun run = RunProgram(COMPREHENSIVE_BINARY, o);
  EXPECT_EQ(run.StartError, "");
  EXPECT_FALSE(run.TimedOut) << "did not finish within a minute";
  return run;
#endif
}

// Whether text holds n lowercase hexadecimal digits in a row.
bool hasHexRun(std::string_view text, std::size_t n) {
  std::size_t run = 0;
  for (char c : text) {
    run = (std::isdigit(static_cast<unsigned char>(c)) != 0 || (c >= 'a' && c <= 'f')) ? run + 1 : 0;
    if (run >= n) return true;
  }
  return false;
}

// Nothing the program wrote holds a secret: the token, the passwords, a
// token the login issued (48 hexadecimal digits) or a credentials header.
void expectNoSecrets(const ProgramRun& run) {
  const std::string all = run.All();
  for (const char* secret : {kToken, kPassword, kWrongPassword, kURLPassword}) {
    EXPECT_THAT(all, Not(HasSubstr(secret))) << "stdout:\n" << run.Out << "\nstderr:\n" << run.Err;
  }
  EXPECT_FALSE(hasHexRun(all, 48)) << "a login token in:\n" << all;
  // "Bearer " only in the banner of the token mode.
  std::string rest = all;
  for (std::string banner = "Using Bearer token authentication"; rest.find(banner) != std::string::npos;) {
    rest.erase(rest.find(banner), banner.size());
  }
  EXPECT_THAT(rest, Not(HasSubstr("Bearer "))) << all;
  EXPECT_THAT(all, Not(HasSubstr("Authorization"))) << all;
}

class Secrets : public ::testing::Test {
 protected:
  void start(bool tls = false) {
    emulator::EmulatorOptions opts;
    opts.Tokens = {kToken};
    opts.Username = kUser;
    opts.Password = kPassword;
    if (tls) {
      cert_ = std::make_unique<testing::TestCertificate>();
      opts.TLSCertPEM = cert_->PEM();
      opts.TLSKeyPEM = cert_->KeyPEM();
    }
    emu_ = std::make_unique<emulator::Emulator>(opts);
    ASSERT_FALSE(emu_->Start()) << "the emulator did not start";
  }
  [[nodiscard]] std::string url() const { return emu_->BaseURL(); }
  // The base URL with user information: http://demo:{kURLPassword}@127.0.0.1:port
  [[nodiscard]] std::string urlWithPassword() const {
    std::string u = url();
    return u.insert(u.find("//") + 2, std::string("demo:") + kURLPassword + "@");
  }

  std::unique_ptr<testing::TestCertificate> cert_;
  std::unique_ptr<emulator::Emulator> emu_;
};

constexpr const char* kCompleted = "Comprehensive Vexlo SDK workflow completed successfully";

TEST_F(Secrets, TokenModeThroughRetriedFailures) {
  start();
  emu_->InjectReply("/api/v1/auth/ctrl/CreateApp", 503, R"({"message":"busy"})", 2);
  emu_->InjectReply("/api/v1/auth/ctrl/ShowCloudlet", 503, R"({"message":"busy"})", 1);
  const ProgramRun run = runDemo({{"VEXLO_BASE_URL", url()}, {"VEXLO_TOKEN", kToken}});
  EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
  EXPECT_THAT(run.Out, HasSubstr(kCompleted));
  EXPECT_THAT(run.Err, HasSubstr("retrying in")) << "the 503s were not retried";
  EXPECT_EQ(emu_->RequestCount("/api/v1/auth/ctrl/CreateApp"), 3);
  expectNoSecrets(run);
}

TEST_F(Secrets, LoginModeThroughRetriedFailures) {
  start();
  emu_->InjectReply("/api/v1/auth/ctrl/ShowApp", 503, R"({"message":"busy"})", 1);
  const ProgramRun run = runDemo({{"VEXLO_BASE_URL", url()}, {"VEXLO_USERNAME", kUser}, {"VEXLO_PASSWORD", kPassword}});
  EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
  EXPECT_THAT(run.Out, HasSubstr("Using username/password authentication"));
  EXPECT_THAT(run.Out, HasSubstr(kCompleted));
  EXPECT_EQ(emu_->RequestCount("/api/v1/login"), 1);
  expectNoSecrets(run);
}

TEST_F(Secrets, LoginRefusedOrFailing) {
  start();
  // A wrong password: 401.
  ProgramRun run = runDemo({{"VEXLO_BASE_URL", url()}, {"VEXLO_USERNAME", kUser}, {"VEXLO_PASSWORD", kWrongPassword}});
  EXPECT_EQ(run.Status, 1);
  EXPECT_THAT(run.Err, HasSubstr("401"));
  expectNoSecrets(run);
  // A login that fails on the controller's side; a password in the URL too.
  emu_->InjectReply("/api/v1/login", 503, R"({"message":"login service down"})", 1);
  run = runDemo({{"VEXLO_BASE_URL", urlWithPassword()}, {"VEXLO_USERNAME", kUser}, {"VEXLO_PASSWORD", kPassword}});
  EXPECT_EQ(run.Status, 1);
  EXPECT_THAT(run.Err, HasSubstr("503"));
  expectNoSecrets(run);
}

TEST_F(Secrets, WorkflowFailureWithPasswordInTheBaseURL) {
  start();
  emu_->FailNextCreateAppInst("quota exceeded");
  const ProgramRun run = runDemo({{"VEXLO_BASE_URL", urlWithPassword()}, {"VEXLO_TOKEN", kToken}});
  EXPECT_EQ(run.Status, 1);
  EXPECT_THAT(run.Err, HasSubstr("Workflow failed"));
  EXPECT_THAT(run.Err, HasSubstr("CreateError"));
  // The request blocks show the URL, with its password redacted.
  EXPECT_THAT(run.Err, HasSubstr("http://demo:xxxxx@127.0.0.1:"));
  expectNoSecrets(run);
}

TEST_F(Secrets, SelfSignedCertificateIsRefused) {
  start(/*tls=*/true);
  ASSERT_EQ(url().rfind("https://", 0), 0u);
  for (const auto& env : std::vector<std::map<std::string, std::string>>{
           {{"VEXLO_BASE_URL", url()}, {"VEXLO_TOKEN", kToken}},
           {{"VEXLO_BASE_URL", urlWithPassword()}, {"VEXLO_USERNAME", kUser}, {"VEXLO_PASSWORD", kPassword}}}) {
    const ProgramRun run = runDemo(env);
    EXPECT_EQ(run.Status, 1);
    EXPECT_THAT(run.Err, HasSubstr("certificate")) << run.Err;
    expectNoSecrets(run);
  }
  int64_t served = 0;
  for (const auto& [path, n] : emu_->RequestCounts()) served += n;
  EXPECT_EQ(served, 0) << "a request got through an untrusted connection";
}

// The library itself: the certificate is refused by default and accepted once
// CAPem names it, for the controller calls and for the login alike.
TEST_F(Secrets, CertificateTrustedOnlyThroughCAPem) {
  start(/*tls=*/true);
  const CloudletKey key{.Organization = "MarveskOP"};
  const Context ctx = Background();
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "default trust");
    auto http = std::make_shared<HTTPClient>();
    if (trusted) http->CAPem = cert_->PEM();
    RetryOptions once;  // a refused certificate is retried like any transport error: not here
    once.MaxRetries = 0;
    auto tokenClient = NewClient(url(), WithHTTPClient(http), WithRetryOptions(once),
                                 WithAuthProvider(NewStaticTokenProvider(kToken)));
    auto loginClient = NewClient(url(), WithHTTPClient(http), WithRetryOptions(once),
                                 WithAuthProvider(NewUsernamePasswordProvider(url(), kUser, kPassword, http)));
    for (const auto& c : {tokenClient, loginClient}) {
      auto cloudlets = c->ShowCloudlets(ctx, key, "EU");
      if (trusted) {
        EXPECT_THAT(cloudlets, testing::IsOk());
      } else {
        EXPECT_THAT(cloudlets, testing::MessageHasSubstr("SSL certificate problem"));
        ASSERT_FALSE(cloudlets);
        EXPECT_THAT(cloudlets.error().Message(), Not(HasSubstr(kToken)));
        EXPECT_THAT(cloudlets.error().Message(), Not(HasSubstr(kPassword)));
      }
    }
  }
}

}  // namespace
}  // namespace tolvane
