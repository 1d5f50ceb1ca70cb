#pragma once
// Progress on standard error while a command waits: one line rewritten in
// place on a terminal, else one line per step.

#include <string>

#include "tolvane/v2/waiter.hpp"

namespace vexlo {

// The progress of an instance wait, one report per poll.
class WaitReporter {
 public:
  WaitReporter();
  ~WaitReporter();
  WaitReporter(const WaitReporter&) = delete;
  WaitReporter& operator=(const WaitReporter&) = delete;

  void Report(const tolvane::WaitProgress& p);
  // Ends a live line with its line break.
  void Finish();

  [[nodiscard]] const std::string& LastState() const { return lastState_; }
  [[nodiscard]] const std::string& LastError() const { return lastError_; }

 private:
  bool live_;
  bool pending_ = false;
  std::string lastState_;
  std::string lastError_;
};

}  // namespace vexlo
