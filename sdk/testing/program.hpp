#pragma once
// Running a program to its end and collecting what it writes, for the tests
// that drive the built binaries.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::testing {

struct ProgramRun {
  int Status = -1;  // exit status; -1 when it did not start or did not exit normally
  std::string Out;  // standard output
  std::string Err;  // standard error (empty when merged into Out)
  [[nodiscard]] std::string All() const { return Out + Err; }
};

struct ProgramOptions {
  std::vector<std::string> Args;           // after the program's own name
  std::map<std::string, std::string> Env;  // set on top of the inherited environment
  // Inherited variables (by name) to leave out; null keeps them all.
  std::function<bool(std::string_view name)> Drop;
  bool MergeErr = false;                      // standard error into Out, as one stream
  std::chrono::milliseconds Timeout{60'000};  // then the program is killed and the test fails
};

// Runs binary with no shell in between, reading both of its streams together
// so that neither can fill up and block it. A failure to start it or a
// timeout is reported as a test failure.
ProgramRun RunProgram(const std::string& binary, const ProgramOptions& options = {});

}  // namespace tolvane::testing
