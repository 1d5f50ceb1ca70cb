// The standard logger's lines (local-time prefix, a missing line break added),
// and Fatal, which writes and then exits with status 1.

#include "tolvane/v2/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

namespace tolvane {
namespace {

// Checks the standard logger's output as a reader of its descriptor sees it, through a pipe for
// ordinary messages and through a child process for Fatal. The reader here collects bytes until
// end of file, so the pipe's write end must be closed first or it would block.
std::string ReadAllFrom(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(LoggerTest, PrefixesLocalTimeAndAddsMissingLineBreak) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  StandardLogger logger(fds[1]);
  Logf(logger, "{} {} -> {}", "POST", "http://h/x", 200);
  logger.Print("already ended\n");
  logger.Print("Request Body:\n{\n  \"a\": 1\n}");
  ::close(fds[1]);
  std::string got = ReadAllFrom(fds[0]);
  ::close(fds[0]);
  const std::string ts = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  EXPECT_TRUE(std::regex_match(got, std::regex(ts + "POST http://h/x -> 200\n" + ts + "already ended\n" + ts +
                                               "Request Body:\n\\{\n  \"a\": 1\n\\}\n")))
      << got;
}

TEST(LoggerTest, FatalWritesThenExitsWithStatusOne) {
  // Fatal ends its process, so the statement runs in a child; the pattern is matched against the
  // child's standard error.
  EXPECT_EXIT(
      {
        StandardLogger logger(2);
        logger.Fatal("Workflow failed: boom");
      },
      ::testing::ExitedWithCode(1), "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Workflow failed: boom\n$");
}

}  // namespace
}  // namespace tolvane
