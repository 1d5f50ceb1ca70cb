#pragma once
// Capturing what the library logs: a Logger that keeps its messages, a
// redirection of a file descriptor (standard error, standard output) into a
// temporary file, and the messages of the standard logger on standard error.

#include "tolvane/v2/logger.hpp"

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::testing {

// Keeps every formatted message, without the standard logger's date prefix.
// Safe for concurrent use.
class CaptureLogger final : public Logger {
 public:
  void Printf(fmt::string_view format, fmt::format_args args) override;

  [[nodiscard]] std::vector<std::string> Messages() const;
  // Every message, each followed by a line break.
  [[nodiscard]] std::string Text() const;
  // How many messages contain needle.
  [[nodiscard]] std::size_t Count(std::string_view needle) const;
  [[nodiscard]] bool Contains(std::string_view needle) const { return Count(needle) > 0; }
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

// Sends everything written to fd (2 by default) into a temporary file while
// alive, and puts the original back when destroyed. Not for concurrent use
// from several tests of one process; flushes the C and C++ streams around it.
class FdCapture {
 public:
  explicit FdCapture(int fd = 2);
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // What was written so far.
  [[nodiscard]] std::string Text() const;

 private:
  int fd_;
  int saved_ = -1;
  int file_ = -1;
};

// The messages written to standard error while alive, each line without the
// standard logger's "YYYY/MM/DD hh:mm:ss " prefix: the "[DEBUG]" and "[ERR]"
// lines of the retrying client, say. Standard error is captured as FdCapture
// captures it.
class StandardErrorLog {
 public:
  StandardErrorLog() : capture_(2) {}

  // The lines since construction or the last Clear.
  [[nodiscard]] std::vector<std::string> Messages() const;
  // The same, each followed by a line break.
  [[nodiscard]] std::string Text() const;
  void Clear() { from_ = capture_.Text().size(); }

 private:
  FdCapture capture_;
  std::size_t from_ = 0;  // the bytes captured before the last Clear
};

}  // namespace tolvane::testing
