#pragma once
// The vexlo program as a function: its command tree, how each command checks
// its input, reaches the controller and prints, and the exit codes
// (exit_codes.hpp).

#include <string>
#include <vector>

#include "exit_codes.hpp"

namespace vexlo {

// Runs the command line args (without the program name), handling SIGINT:
// during a controller call it ends the call through its context; elsewhere
// (and on a second SIGINT) it ends the process at once. Returns the exit code.
[[nodiscard]] int Main(const std::vector<std::string>& args);

}  // namespace vexlo
