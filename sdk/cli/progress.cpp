// The wait's progress lines.

#include "progress.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "tolvane/v2/duration.hpp"
#include "tolvane/v2/terminal.hpp"

namespace vexlo {

// Each poll becomes one line, sent to descriptor 2 with a single write call. The constructor asks
// isatty once, which fixes the style for the whole wait. On a terminal, Report leaves its line
// open, and Finish, which the destructor also runs, closes it.
WaitReporter::WaitReporter() : live_(::isatty(2) == 1) {}

WaitReporter::~WaitReporter() { Finish(); }

void WaitReporter::Report(const tolvane::WaitProgress& p) {
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(p.Waited);
  std::string text;
  if (p.PollError) {
    lastError_ = p.PollError.Message();
    text = fmt::format("poll {}: error: {} (waited {})", p.Poll, lastError_, tolvane::FormatDuration(waited));
  } else {
    lastState_ = p.State;
    text = fmt::format("poll {}: state {} ({}) (waited {})", p.Poll, p.State, tolvane::InstanceStateName(p.Class),
                       tolvane::FormatDuration(waited));
  }
  // The state and the error come from the controller.
  text = tolvane::EscapeControls(text);
  // The erase sequence goes on after the escaping, so it reaches the terminal raw.
  const std::string line = live_ ? "\r\033[K" + text : text + "\n";
  [[maybe_unused]] const auto n = ::write(2, line.data(), line.size());
  pending_ = live_;
}

void WaitReporter::Finish() {
  if (!pending_) return;
  // Cleared here so that the destructor adds no second line break after an explicit Finish.
  pending_ = false;
  [[maybe_unused]] const auto n = ::write(2, "\n", 1);
}

}  // namespace vexlo
