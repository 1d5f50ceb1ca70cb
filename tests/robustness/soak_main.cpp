// The soak program: tolvane-soak [OPS] [THREADS] [--seed N] [--fault-rate R]
// [--timeout MS] [--stall MS] [--slack MS] [--progress] [--emulator PATH |
// --in-process]. Prints the report; exits 0 when every check held, 1 when one
// failed, 2 on bad arguments. By default the emulator runs as a child process
// (the vexlo-emulator built beside this program), so the descriptors and
// memory measured are the client's alone.

#include "soak.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool parseNumber(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0';
}

int usage() {
  std::fputs("usage: tolvane-soak [OPS] [THREADS] [--seed N] [--fault-rate R] [--timeout MS] [--stall MS] "
             "[--slack MS] [--progress] [--emulator PATH | --in-process]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tolvane::robustness::SoakOptions opts;
  opts.EmulatorBinary = VEXLO_EMULATOR_BINARY;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    double v = 0;
    if (arg == "--progress") {
      opts.Progress = true;
      continue;
    }
    if (arg == "--in-process") {
      opts.EmulatorBinary.clear();
      continue;
    }
    if (arg == "--emulator") {
      if (i + 1 >= argc) return usage();
      opts.EmulatorBinary = argv[++i];
      continue;
    }
    if (arg.rfind("--", 0) == 0) {
      if (i + 1 >= argc || !parseNumber(argv[i + 1], v) || v < 0) return usage();
      ++i;
      if (arg == "--seed") {
        opts.Seed = static_cast<std::uint64_t>(v);
      } else if (arg == "--fault-rate" && v <= 1) {
        opts.FaultRate = v;
      } else if (arg == "--timeout" && v > 0) {
        opts.AttemptTimeout = std::chrono::milliseconds(static_cast<long>(v));
      } else if (arg == "--stall") {
        opts.StallDuration = std::chrono::milliseconds(static_cast<long>(v));
      } else if (arg == "--slack") {
        opts.Slack = std::chrono::milliseconds(static_cast<long>(v));
      } else {
        return usage();
      }
      continue;
    }
    if (!parseNumber(argv[i], v) || v < 1) return usage();
    if (positional == 0) {
      opts.Operations = static_cast<std::int64_t>(v);
    } else if (positional == 1) {
      opts.Threads = static_cast<int>(v);
    } else {
      return usage();
    }
    ++positional;
  }

  const auto report = tolvane::robustness::RunSoak(opts);
  std::fputs(tolvane::robustness::FormatReport(opts, report).c_str(), stdout);
  std::fflush(stdout);
  return report.Passed() ? 0 : 1;
}
