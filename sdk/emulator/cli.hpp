#pragma once
// The command line of vexlo-emulator, parsed into EmulatorOptions.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/emulator.hpp"
#include "tolvane/v2/error.hpp"

namespace tolvane::emulator::cli {

struct CommandLine {
  EmulatorOptions Options;
  bool Help = false;
  bool Quiet = false;  // no request log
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

// "250ms", "1.5s", "2m30s", "1h", "0": numbers with the units ns, us, µs, ms,
// s, m and h, summed.
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace tolvane::emulator::cli
