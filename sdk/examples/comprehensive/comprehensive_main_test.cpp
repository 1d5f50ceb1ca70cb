// Runs the demonstration binary with chosen environments and checks its
// start-up: the authentication mode, the fatal message, what it sends.

#include "testing/scripted_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct ProgramRun {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs the program with the current environment minus the VEXLO_ variables,
// plus `env`; no shell in between.
ProgramRun runProgram(const std::map<std::string, std::string>& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("VEXLO_", 0) != 0) vars.emplace_back(*e);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  std::array<int, 2> outPipe{}, errPipe{};
  EXPECT_EQ(pipe(outPipe.data()), 0);
  EXPECT_EQ(pipe(errPipe.data()), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) posix_spawn_file_actions_addclose(&actions, fd);

  std::string binary = COMPREHENSIVE_BINARY;
  std::array<char*, 2> argv{binary.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  ProgramRun run;
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << rc;
    close(outPipe[0]);
    close(errPipe[0]);
    return run;
  }

  // Read both pipes together so neither can fill up and block the program.
  std::array<pollfd, 2> fds{pollfd{outPipe[0], POLLIN, 0}, pollfd{errPipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds.data(), fds.size(), 60000) <= 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

constexpr const char* kAuthRequired =
    "Authentication required: Set either VEXLO_TOKEN or both VEXLO_USERNAME and VEXLO_PASSWORD\n";

// "YYYY/MM/DD hh:mm:ss " before the message, and nothing else.
void expectLogLine(const std::string& stderrText, const std::string& message) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  ASSERT_GE(stderrText.size(), kShape.size()) << stderrText;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = stderrText[i];
    const bool ok = kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kShape[i];
    ASSERT_TRUE(ok) << "bad date-time prefix: " << stderrText;
  }
  EXPECT_EQ(stderrText.substr(kShape.size()), message);
}

TEST(ProgramTest, WithoutCredentialsFailsBeforeAnyOutputOrRequest) {
  tolvane::testing::ScriptedServer server;
  const std::string url = server.BaseURL();
  // Each of these lacks a usable credential; an empty value counts as unset.
  const std::vector<std::map<std::string, std::string>> envs = {
      {{"VEXLO_BASE_URL", url}},
      {{"VEXLO_BASE_URL", url}, {"VEXLO_TOKEN", ""}},
      {{"VEXLO_BASE_URL", url}, {"VEXLO_USERNAME", "u"}},
      {{"VEXLO_BASE_URL", url}, {"VEXLO_PASSWORD", "p"}},
      {{"VEXLO_BASE_URL", url}, {"VEXLO_TOKEN", ""}, {"VEXLO_USERNAME", "u"}, {"VEXLO_PASSWORD", ""}},
  };
  for (const auto& env : envs) {
    SCOPED_TRACE(testing::PrintToString(env));
    ProgramRun run = runProgram(env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    expectLogLine(run.err, kAuthRequired);
  }
  EXPECT_THAT(server.Requests(), ::testing::IsEmpty());
}

TEST(ProgramTest, TokenWinsOverUserNameAndPassword) {
  tolvane::testing::ScriptedServer server;
  ProgramRun run = runProgram({{"VEXLO_BASE_URL", server.BaseURL() + "//"},
                        {"VEXLO_TOKEN", "tok"},
                        {"VEXLO_USERNAME", "u"},
                        {"VEXLO_PASSWORD", "p"}});
  EXPECT_THAT(run.out, StartsWith("🔐 Using Bearer token authentication\n"
                                  "🚀 Starting comprehensive Vexlo workflow demonstration\n"
                                  "Organization: kob2, Region: EU\n\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("username/password")));
  for (const auto& req : server.Requests()) {
    EXPECT_NE(req.Path, "/api/v1/login");
    EXPECT_THAT(req.Path, StartsWith("/api/v1/auth/ctrl/"));  // one "/" after the trimmed base URL
    EXPECT_EQ(req.GetHeader("Authorization"), "Bearer tok");
  }
}

TEST(ProgramTest, UserNameAndPasswordSelectTheLogin) {
  tolvane::testing::ScriptedServer server;
  server.Script("/api/v1/login", {tolvane::testing::Reply(200, R"({"token":"t"})")});
  ProgramRun run = runProgram({{"VEXLO_BASE_URL", server.BaseURL()}, {"VEXLO_USERNAME", "u"}, {"VEXLO_PASSWORD", "p"}});
  EXPECT_THAT(run.out, StartsWith("🔐 Using username/password authentication\n"
                                  "🚀 Starting comprehensive Vexlo workflow demonstration\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("Bearer token")));
  // However far the workflow gets, it logs in at most once and uses that token.
  EXPECT_LE(server.Requests("/api/v1/login").size(), 1U);
  for (const auto& req : server.Requests()) {
    if (req.Path != "/api/v1/login") {
      EXPECT_EQ(req.GetHeader("Authorization"), "Bearer t");
    }
  }
}

}  // namespace
