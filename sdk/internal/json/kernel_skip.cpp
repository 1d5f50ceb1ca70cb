// Linked into the test programs that run once per kernel of the reader
// (tolvane_kernel_tests in cmake/kernels.cmake): a run for a kernel that this
// CPU cannot run, or this build lacks, is skipped whole, not failed.

#include <gtest/gtest.h>

#include "internal/json/kernel.hpp"

namespace {

class SkipRefusedKernel : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto& chosen = tolvane::internal::json::ChosenKernel();
    if (!chosen.refusal.empty()) GTEST_SKIP() << chosen.refusal;
  }
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new SkipRefusedKernel);

}  // namespace
