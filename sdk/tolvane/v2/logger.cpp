// The standard logger: a local-time prefix on every line, and one write per
// message so that concurrent messages stay whole.

#include "tolvane/v2/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace tolvane {
inline namespace v2 {

std::string FormatLogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(prefix, n);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void StandardLogger::Print(std::string_view message) {
  std::string line = FormatLogLine(message);
  // One write per message keeps concurrent messages whole; loop only for
  // the rare short write.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

void StandardLogger::Printf(fmt::string_view format, fmt::format_args args) {
  Print(fmt::vformat(format, args));
}

void StandardLogger::Fatal(std::string_view message) {
  Print(message);
  std::exit(1);
}

std::shared_ptr<StandardLogger> DefaultLogger() {
  static const std::shared_ptr<StandardLogger> logger = std::make_shared<StandardLogger>(2);
  return logger;
}

}  // namespace v2
}  // namespace tolvane
