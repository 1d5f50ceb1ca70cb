// The soak at a small size, so the sanitiser builds run it too.

#include "soak.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace tolvane::robustness {
namespace {

TEST(Soak, SmallRunEndsCleanly) {
  SoakOptions opts;
  opts.Operations = 330;
  opts.Threads = 8;
  // Sanitiser builds run several times slower: a wider per-attempt bound
  // keeps healthy attempts inside it.
  opts.AttemptTimeout = std::chrono::milliseconds(1'500);
  opts.StallDuration = std::chrono::milliseconds(2'000);
  opts.Slack = std::chrono::milliseconds(1'500);
  opts.RSSMarginKiB = 8 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitisers' allocators keep freed memory (quarantine, shadow), so
  // resident memory says nothing there; leaks are their own checks' business.
  opts.RSSMarginKiB = 512 * 1024;
  opts.HeapMarginKiB = 512 * 1024;
#endif
  opts.EmulatorBinary = VEXLO_EMULATOR_BINARY;
  const SoakReport report = RunSoak(opts);
  const std::string text = FormatReport(opts, report);
  std::fputs(text.c_str(), stdout);
  EXPECT_TRUE(report.Passed()) << text;
  EXPECT_EQ(report.Operations, opts.Operations);
  EXPECT_GT(report.Successes, 0);
  std::int64_t injected = 0;
  for (const auto& [kind, n] : report.Faults) injected += n;
  EXPECT_GT(injected, 0) << "no fault was injected";
}

}  // namespace
}  // namespace tolvane::robustness
