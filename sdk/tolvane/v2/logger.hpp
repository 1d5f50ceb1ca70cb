#pragma once
// The logging interface of the library and the standard logger on standard error.

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace tolvane {
inline namespace v2 {

// Anything with one operation Printf. The format uses fmt's "{}" placeholders;
// implementations format with fmt::vformat(format, args).
//
// An implementation must be safe to call from several threads at once: the
// calls of one Client, made on many threads, all log through its one Logger.
// Printf is called while a call is under way, so it should not block for long.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Printf(fmt::string_view format, fmt::format_args args) = 0;
};

// Type-checked convenience over Logger::Printf.
template <typename... Args>
void Logf(Logger& logger, fmt::format_string<Args...> format, const Args&... args) {
  logger.Printf(format, fmt::make_format_args(args...));
}

// Writes each message in one write(2) to a file descriptor, prefixed with the
// local date and time "YYYY/MM/DD hh:mm:ss ", adding a line break when the
// message lacks one. Safe for concurrent use.
class StandardLogger final : public Logger {
 public:
  explicit StandardLogger(int fd = 2) : fd_(fd) {}
  void Printf(fmt::string_view format, fmt::format_args args) override;
  // Writes one message as Printf does.
  void Print(std::string_view message);
  // Writes the message, then ends the process with exit status 1.
  [[noreturn]] void Fatal(std::string_view message);

 private:
  int fd_;
};

// The process-wide standard logger on standard error.
[[nodiscard]] std::shared_ptr<StandardLogger> DefaultLogger();

// The standard logger's line: prefix, message and a line break when missing.
[[nodiscard]] std::string FormatLogLine(std::string_view message);

}  // namespace v2
}  // namespace tolvane

#endif  // TOLVANE_CXX20
