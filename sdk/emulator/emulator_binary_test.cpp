// The vexlo-emulator program: started without a shell, ended by its PID.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "emulator/test_http.hpp"

extern char** environ;

namespace tolvane::emulator {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A running vexlo-emulator with pipes on its standard output and error.
class Process {
 public:
  Process(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argvStore = {VEXLO_EMULATOR_BINARY};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Our environment without the emulator's own variables, plus the extras.
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("VEXLO_EMULATOR_", 0) != 0) envStore.emplace_back(*e);
    }
    envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, VEXLO_EMULATOR_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  [[nodiscard]] pid_t Pid() const { return pid_; }

  // The first line on standard output, waiting up to `timeout`.
  std::string FirstLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (stdout_.find('\n') == std::string::npos) {
      if (!readSome(out_, stdout_, deadline)) break;
    }
    return stdout_.substr(0, stdout_.find('\n'));
  }

  // Waits for the exit; the status as waitpid gives it, or -1 on a timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Everything the process wrote (call after it exited).
  std::string Stdout() { return drain(out_, stdout_); }
  std::string Stderr() { return drain(err_, stderr_); }

 private:
  static bool readSome(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
  static std::string drain(int fd, std::string& into) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (readSome(fd, into, deadline)) {
    }
    return into;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int out_ = -1, err_ = -1;
  std::string stdout_, stderr_;
};

TEST(EmulatorBinary, PrintsItsBaseURLFirstAndStopsOnSIGTERM) {
  Process p({"--port", "0", "--token", "bin-token"});
  ASSERT_GT(p.Pid(), 0);
  const std::string url = p.FirstLine();
  ASSERT_THAT(url, ::testing::MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+)"));

  test::HttpRequest r;
  r.Token = "bin-token";
  const auto reply =
      test::Send(url + "/api/v1/auth/ctrl/ShowCloudlet",
                 R"({"cloudlet":{"key":{"organization":"MarveskOP","name":"Munich"}},"region":"EU"})", r);
  EXPECT_EQ(reply.Status, 200) << reply.Error;
  EXPECT_THAT(reply.Body, HasSubstr("CloudletStateReady"));

  ASSERT_EQ(kill(p.Pid(), SIGTERM), 0);
  const int status = p.Wait();
  ASSERT_NE(status, -1) << "did not stop on SIGTERM";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(p.Stdout(), url + "\n");  // nothing else on standard output
  const std::string log = p.Stderr();
  EXPECT_THAT(log,
              ::testing::ContainsRegex(
                  R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} POST /api/v1/auth/ctrl/ShowCloudlet 200 )"));
  EXPECT_THAT(log, Not(HasSubstr("bin-token")));
}

TEST(EmulatorBinary, LogsInWithThePasswordFromTheEnvironmentAndStopsOnSIGINT) {
  Process p({"--username", "alice"}, {"VEXLO_EMULATOR_PASSWORD=env-secret"});
  const std::string url = p.FirstLine();
  ASSERT_FALSE(url.empty()) << p.Stderr();
  EXPECT_EQ(test::Send(url + "/api/v1/login", R"({"username":"alice","password":"env-secret"})").Status, 200);
  EXPECT_EQ(test::Send(url + "/api/v1/login", R"({"username":"alice","password":"nope"})").Status, 401);
  ASSERT_EQ(kill(p.Pid(), SIGINT), 0);
  const int status = p.Wait();
  ASSERT_NE(status, -1);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(p.Stderr(), Not(HasSubstr("env-secret")));
}

TEST(EmulatorBinary, RefusesToStartWithoutCredentialsAndExplainsItsFlags) {
  Process none({"--port", "0"});
  const int status = none.Wait();
  ASSERT_NE(status, -1);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(none.Stdout(), "");
  EXPECT_THAT(none.Stderr(), HasSubstr("no credentials"));

  Process help({"--help"});
  EXPECT_EQ(WEXITSTATUS(help.Wait()), 0);
  const std::string usage = help.Stdout();
  for (const char* flag :
       {"--listen", "--port", "--tls-cert", "--token", "--password-file", "VEXLO_EMULATOR_PASSWORD", "--ready-after",
        "--reply-form", "--fault-rate", "--faults", "--seed", "--allow-anonymous"}) {
    EXPECT_THAT(usage, HasSubstr(flag));
  }

  Process busy({"--port", "0", "--token", "t", "--tls-cert", "/nonexistent", "--tls-key", "/nonexistent"});
  EXPECT_EQ(WEXITSTATUS(busy.Wait()), 1);
  EXPECT_THAT(busy.Stderr(), HasSubstr("TLS"));
}

}  // namespace
}  // namespace tolvane::emulator
