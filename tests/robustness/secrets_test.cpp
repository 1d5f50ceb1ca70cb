// Runs the demonstration program against the emulator in both
// authentication modes, with and without failures, and checks that nothing
// it writes (standard output and standard error) holds the token or the
// password; that a password in the base URL shows only redacted; and that a
// self-signed certificate is refused unless the HTTP settings trust it.

#include "emulator/emulator.hpp"
#include "testing/matchers.hpp"
#include "testing/test_certificate.hpp"
#include "tolvane/v2/tolvane.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Distinct from every other text, so any sighting is a leak.
constexpr const char* kToken = "tok-5e3c9a1f7b-secret";
constexpr const char* kUser = "demo-user";
constexpr const char* kPassword = "pw-8b7d2c4e91-secret";
constexpr const char* kWrongPassword = "pw-wrong-33f1a0-secret";
constexpr const char* kURLPassword = "url-pw-6d02c9-secret";

struct ProgramRun {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out, err;
  [[nodiscard]] std::string all() const { return out + err; }
};

// Runs the program with the environment minus the VEXLO_ and proxy
// variables, plus env. No shell; a run that outlives its minute is killed.
ProgramRun runDemo(const std::map<std::string, std::string>& env) {
#ifndef COMPREHENSIVE_BINARY
  ADD_FAILURE() << "built without the demonstration program";
  return {};
#else
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    const std::string name(v.substr(0, v.find('=')));
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name.rfind("VEXLO_", 0) == 0 || lower.find("proxy") != std::string::npos) continue;
    vars.emplace_back(v);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::string binary = COMPREHENSIVE_BINARY;
  std::array<char*, 2> argv{binary.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  ProgramRun run;
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
    close(out[0]);
    close(err[0]);
    return run;
  }
  std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&run.out, &run.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int open = 2; open > 0;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "the program did not finish within a minute";
      kill(pid, SIGKILL);
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  const std::string all = run.all();
  for (const char* secret : {kToken, kPassword, kWrongPassword, kURLPassword}) {
    EXPECT_THAT(all, Not(HasSubstr(secret))) << "stdout:\n" << run.out << "\nstderr:\n" << run.err;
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
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr(kCompleted));
  EXPECT_THAT(run.err, HasSubstr("retrying in")) << "the 503s were not retried";
  EXPECT_EQ(emu_->RequestCount("/api/v1/auth/ctrl/CreateApp"), 3);
  expectNoSecrets(run);
}

TEST_F(Secrets, LoginModeThroughRetriedFailures) {
  start();
  emu_->InjectReply("/api/v1/auth/ctrl/ShowApp", 503, R"({"message":"busy"})", 1);
  const ProgramRun run = runDemo({{"VEXLO_BASE_URL", url()}, {"VEXLO_USERNAME", kUser}, {"VEXLO_PASSWORD", kPassword}});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Using username/password authentication"));
  EXPECT_THAT(run.out, HasSubstr(kCompleted));
  EXPECT_EQ(emu_->RequestCount("/api/v1/login"), 1);
  expectNoSecrets(run);
}

TEST_F(Secrets, LoginRefusedOrFailing) {
  start();
  // A wrong password: 401.
  ProgramRun run = runDemo({{"VEXLO_BASE_URL", url()}, {"VEXLO_USERNAME", kUser}, {"VEXLO_PASSWORD", kWrongPassword}});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("401"));
  expectNoSecrets(run);
  // A login that fails on the controller's side; a password in the URL too.
  emu_->InjectReply("/api/v1/login", 503, R"({"message":"login service down"})", 1);
  run = runDemo({{"VEXLO_BASE_URL", urlWithPassword()}, {"VEXLO_USERNAME", kUser}, {"VEXLO_PASSWORD", kPassword}});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("503"));
  expectNoSecrets(run);
}

TEST_F(Secrets, WorkflowFailureWithPasswordInTheBaseURL) {
  start();
  emu_->FailNextCreateAppInst("quota exceeded");
  const ProgramRun run = runDemo({{"VEXLO_BASE_URL", urlWithPassword()}, {"VEXLO_TOKEN", kToken}});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("Workflow failed"));
  EXPECT_THAT(run.err, HasSubstr("CreateError"));
  // The request blocks show the URL, with its password redacted.
  EXPECT_THAT(run.err, HasSubstr("http://demo:xxxxx@127.0.0.1:"));
  expectNoSecrets(run);
}

TEST_F(Secrets, SelfSignedCertificateIsRefused) {
  start(/*tls=*/true);
  ASSERT_EQ(url().rfind("https://", 0), 0u);
  for (const auto& env : std::vector<std::map<std::string, std::string>>{
           {{"VEXLO_BASE_URL", url()}, {"VEXLO_TOKEN", kToken}},
           {{"VEXLO_BASE_URL", urlWithPassword()}, {"VEXLO_USERNAME", kUser}, {"VEXLO_PASSWORD", kPassword}}}) {
    const ProgramRun run = runDemo(env);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("certificate")) << run.err;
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
