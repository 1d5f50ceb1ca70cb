#pragma once
// The fault-injection soak: many operations from several threads sharing one
// Client, against an in-process emulator that injects faults. Every operation
// must end, in success or in a clear error, within the bound that the retry
// settings and the per-attempt timeout give; afterwards the process holds
// the file descriptors, threads and memory it held before.

#include "tolvane/v2/client.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tolvane::robustness {

struct SoakOptions {
  std::int64_t Operations = 10'000;
  int Threads = 8;
  // Share of controller requests that get a fault: 503, reset, cut-off
  // body or stall, in equal parts.
  double FaultRate = 0.2;
  std::uint64_t Seed = 1;
  // Per-attempt bound (HTTPClient::Timeout); a stall lasts longer.
  std::chrono::milliseconds AttemptTimeout{500};
  std::chrono::milliseconds StallDuration{1'500};
  RetryOptions Retry = [] {
    RetryOptions r;
    r.MaxRetries = 3;
    r.InitialDelay = std::chrono::milliseconds(10);
    r.MaxDelay = std::chrono::milliseconds(100);
    r.Multiplier = 2.0;
    return r;
  }();
  // Added to the computed bound for scheduling on a loaded machine.
  std::chrono::milliseconds Slack{500};
  // How much more memory may be resident afterwards, and how much more may
  // be in use on the heap (the precise figure: the allocator's own count).
  std::int64_t RSSMarginKiB = 8 * 1024;
  std::int64_t HeapMarginKiB = 512;
  // How many more descriptors may be open afterwards.
  int FDMargin = 2;
  // Lines of progress on standard error.
  bool Progress = false;
  // The emulator program to run as a child process, so that the figures of
  // this process are the client's alone. Empty: the emulator library in this
  // process (its per-thread caches then count as this process's growth).
  std::string EmulatorBinary;
};

// The longest one operation may take: every attempt running into the
// per-attempt timeout, every wait between attempts at its longest (the
// back-off's cap plus its tenth of jitter), plus the slack.
[[nodiscard]] std::chrono::nanoseconds OperationBound(const SoakOptions& opts);

struct LatencyStats {
  std::int64_t Count = 0;
  std::chrono::nanoseconds P50{0}, P99{0}, Max{0};
};

struct SoakReport {
  std::int64_t Operations = 0;
  std::int64_t Successes = 0;
  // Failures by kind ("gave up after retries (last: timeout)", "cut-off body",
  // "API error 400", "not found", ...).
  std::map<std::string, std::int64_t> Errors;
  // Failures that fit no known kind, or that do not name their operation: a
  // few examples of each.
  std::int64_t Unclear = 0;
  std::vector<std::string> UnclearSamples;
  // Failures or successes that took longer than the bound.
  std::int64_t OverBound = 0;
  std::vector<std::string> OverBoundSamples;
  // Error texts that held the token.
  std::int64_t SecretLeaks = 0;
  std::chrono::nanoseconds Bound{0};
  std::chrono::nanoseconds Slowest{0};
  std::string SlowestCall;  // operation and outcome
  std::map<std::string, LatencyStats> PerOperation;
  // Faults the emulator injected, by kind name.
  std::map<std::string, std::int64_t> Faults;
  std::int64_t Requests = 0;  // controller requests the emulator received
  // The process before and after (descriptors, threads, resident KiB).
  int FDsBefore = 0, FDsAfter = 0;
  int ThreadsBefore = 0, ThreadsAfter = 0;
  std::int64_t RSSBeforeKiB = 0, RSSAfterKiB = 0;
  // Bytes the allocator has handed out and not got back (all arenas).
  std::int64_t HeapBeforeKiB = 0, HeapAfterKiB = 0;
  std::chrono::nanoseconds Elapsed{0};
  std::vector<std::string> Failures;  // why the soak failed; empty when it passed

  [[nodiscard]] bool Passed() const { return Failures.empty(); }
};

// Runs the soak. An emulator that does not start is reported in Failures.
[[nodiscard]] SoakReport RunSoak(const SoakOptions& opts);

// The report as printed by the soak program.
[[nodiscard]] std::string FormatReport(const SoakOptions& opts, const SoakReport& report);

// The descriptors, threads and resident memory (KiB) of this process now.
[[nodiscard]] int OpenFDs();
[[nodiscard]] int ThreadCount();
[[nodiscard]] std::int64_t ResidentKiB();
[[nodiscard]] std::int64_t HeapInUseKiB();

}  // namespace tolvane::robustness
