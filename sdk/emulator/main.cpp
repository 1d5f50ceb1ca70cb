// vexlo-emulator: the in-memory controller as a program. See --help.

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/cli.hpp"
#include "tolvane/emulator/emulator.hpp"
#include "tolvane/v2/duration.hpp"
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

// Waits for one of the signals, at most for the timeout.
void waitForSignal(const sigset_t& signals, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::nanoseconds(0));
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((left - secs).count())};
    if (sigtimedwait(&signals, nullptr, &ts) >= 0 || errno != EINTR) return;  // a signal, or the time is up
  }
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
  const std::chrono::nanoseconds drain = parsed->Drain;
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
  // SIGTERM is how an orchestrator stops a server: it goes on serving, not
  // ready, for the drain time, so that the requests in flight finish and a
  // balancer stops sending new ones before the port closes. SIGINT is a
  // person at a terminal, and a second signal ends the drain.
  if (sig == SIGTERM && drain.count() > 0) {
    emulator.Drain();
    logger->Print(fmt::format("vexlo-emulator: received SIGTERM, not ready, stopping in {}",
                              tolvane::FormatDuration(drain)));
    waitForSignal(stopSignals, drain);
    logger->Print("vexlo-emulator: stopping");
  } else {
    logger->Print(fmt::format("vexlo-emulator: received {}, stopping", sig == SIGINT ? "SIGINT" : "SIGTERM"));
  }
  emulator.Stop();
  return 0;
}
