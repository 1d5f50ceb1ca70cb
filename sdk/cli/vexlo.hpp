#pragma once
// The vexlo program as a function: its command tree, how each command checks
// its input, reaches the controller and prints, and the exit codes.

#include <string>
#include <vector>

namespace vexlo {

// The exit codes, as --help and the README list them.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;       // a controller call failed
inline constexpr int kExitUsage = 2;        // refused before any request was sent
inline constexpr int kExitNotFound = 3;     // the controller has no such resource
inline constexpr int kExitWaitFailed = 4;   // a wait timed out or saw a failure state
inline constexpr int kExitInterrupted = 130;

// Runs the command line args (without the program name), handling SIGINT:
// during a controller call it ends the call through its context; elsewhere
// (and on a second SIGINT) it ends the process at once. Returns the exit code.
[[nodiscard]] int Main(const std::vector<std::string>& args);

}  // namespace vexlo
