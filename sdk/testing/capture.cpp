// The capturing logger, the redirection of a file descriptor into a
// temporary file, and the standard logger's lines read back from it.

#include "testing/capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

namespace tolvane::testing {

// Log output is collected in two ways: a logger formats its messages into a list guarded by a
// mutex, and a redirected descriptor sends its bytes into a temporary file that can be read while
// writing goes on. The line reader builds on the second, cutting the captured text at a remembered
// byte offset, splitting it and dropping date prefixes. Streams are flushed before each redirect,
// restore and read, so buffered bytes land on the proper side.
void CaptureLogger::Printf(fmt::string_view format, fmt::format_args args) {
  std::string message = fmt::vformat(format, args);
  std::lock_guard lock(mu_);
  messages_.push_back(std::move(message));
}

std::vector<std::string> CaptureLogger::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::string CaptureLogger::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& m : messages_) {
    out += m;
    out += '\n';
  }
  return out;
}

std::size_t CaptureLogger::Count(std::string_view needle) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // Counts messages, not occurrences: "a a" adds one for "a".
  for (const auto& m : messages_) n += m.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

void CaptureLogger::Clear() {
  std::lock_guard lock(mu_);
  messages_.clear();
}

namespace {

void flushStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

}  // namespace

FdCapture::FdCapture(int fd) : fd_(fd) {
  char path[] = "/tmp/tolvane-capture-XXXXXX";
  file_ = mkstemp(path);
  if (file_ < 0) {
    std::perror("FdCapture: mkstemp");
    std::abort();
  }
  // The open descriptor keeps the nameless file alive until the destructor closes it.
  unlink(path);
  flushStreams();
  // Taken before dup2 replaces fd_, or the destructor could not restore it.
  saved_ = dup(fd_);
  dup2(file_, fd_);
}

FdCapture::~FdCapture() {
  flushStreams();
  dup2(saved_, fd_);
  close(saved_);
  close(file_);
}

std::string FdCapture::Text() const {
  flushStreams();
  std::string out;
  char buf[4096];
  off_t offset = 0;
  for (;;) {
    // pread leaves the file position alone; fd_ shares it, so moving it would misplace the next
    // write.
    ssize_t n = pread(file_, buf, sizeof buf, offset);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

namespace {

// Whether line starts with the standard logger's "YYYY/MM/DD hh:mm:ss ".
bool hasLogPrefix(std::string_view line) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> StandardErrorLog::Messages() const {
  const std::string text = capture_.Text();
  // substr throws when its start lies past the end, hence the min.
  std::istringstream in(text.substr(std::min(from_, text.size())));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    out.push_back(hasLogPrefix(line) ? line.substr(20) : line);
  }
  return out;
}

std::string StandardErrorLog::Text() const {
  std::string out;
  for (const auto& m : Messages()) {
    out += m;
    out += '\n';
  }
  return out;
}

}  // namespace tolvane::testing
