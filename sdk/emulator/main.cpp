// vexlo-emulator: the in-memory controller as a program. See --help.

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/cli.hpp"
#include "tolvane/emulator/emulator.hpp"
#include "tolvane/v2/logger.hpp"

namespace {

// An error's lines, each after the program's name, control characters shown
// as "?": a seed's problems quote what the file holds.
void printError(std::string_view message) {
  std::string out;
  for (size_t start = 0; start <= message.size();) {
    size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    out += "vexlo-emulator: ";
    for (char c : message.substr(start, end - start)) {
      const auto u = static_cast<unsigned char>(c);
      out += (u < 0x20 || u == 0x7F) ? '?' : c;
    }
    out += '\n';
    start = end + 1;
  }
  std::fputs(out.c_str(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvane::emulator;

  // Block the stop signals before any thread starts, so that every thread
  // inherits the mask and only the sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the server
  // Each connection is a descriptor; allow as many as the system lets us.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = cli::ParseCommandLine(args, cli::SystemEnvironment());
  if (!parsed) {
    printError(parsed.error().Message());
    std::fputs("Run vexlo-emulator --help for the flags.\n", stderr);
    return 2;
  }
  if (parsed->Help) {
    fmt::print("{}", cli::Usage());
    return 0;
  }

  auto logger = tolvane::DefaultLogger();
  EmulatorOptions options = std::move(parsed->Options);
  if (!parsed->Quiet) options.RequestLog = [logger](std::string_view line) { logger->Print(line); };

  Emulator emulator(std::move(options));
  if (auto err = emulator.Start()) {
    printError(err.Message());
    return 1;
  }
  // The first line on standard output is the base URL, for whoever started us.
  std::fputs((emulator.BaseURL() + "\n").c_str(), stdout);
  std::fflush(stdout);
  logger->Print(fmt::format("vexlo-emulator listening on {}", emulator.BaseURL()));

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  logger->Print(fmt::format("vexlo-emulator: received {}, stopping", sig == SIGINT ? "SIGINT" : "SIGTERM"));
  emulator.Stop();
  return 0;
}
