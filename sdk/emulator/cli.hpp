#pragma once
// The command line of vexlo-emulator, parsed into EmulatorOptions.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/emulator/emulator.hpp"
#include "tolvane/v2/duration.hpp"
#include "tolvane/v2/error.hpp"

namespace tolvane::emulator::cli {

struct CommandLine {
  EmulatorOptions Options;
  bool Help = false;
  bool Quiet = false;  // no request log
  // After SIGTERM, how long it stays up not ready before it stops.
  std::chrono::nanoseconds Drain = std::chrono::seconds(5);
};

// Where the parser reads the environment and secret files; replaceable in tests.
struct Environment {
  std::function<std::optional<std::string>(const char* name)> Getenv;
  std::function<Result<std::string>(const std::string& path)> ReadFile;
};
[[nodiscard]] Environment SystemEnvironment();

// args excludes the program name.
[[nodiscard]] Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args, const Environment& env);
[[nodiscard]] std::string Usage();

// The library's duration notation, for the emulator's flags.
using tolvane::ParseDuration;

}  // namespace tolvane::emulator::cli
