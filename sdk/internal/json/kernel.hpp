#pragma once
// Which kernel the reading code runs on. The units that walk a text with
// simdjson's On-Demand API are compiled once per kernel (cmake/kernels.cmake):
// for the build's baseline (simdjson's fallback walk on x86-64) and, on
// x86-64, for AVX2 (haswell) and AVX-512 (icelake), each copy in a namespace
// of its own. The decoders call the copy chosen here, once per process: the
// best one the CPU runs, or the one TOLVANE_JSON_KERNEL names.

#include <string>
#include <string_view>

namespace tolvane::internal::json {

enum class Kernel { Fallback, Haswell, Icelake };

// The environment variable that forces a kernel: fallback, haswell or
// icelake. Forcing one also makes simdjson's structural scan run on the
// implementation of that name, so fallback means no vector instructions at
// all. A kernel this build lacks, or one that this CPU cannot run, is refused.
inline constexpr const char* kKernelVariable = "TOLVANE_JSON_KERNEL";

struct KernelChoice {
  Kernel kernel = Kernel::Fallback;
  std::string_view name = "fallback";
  bool forced = false;   // named by the setting
  std::string refusal;   // why the setting was refused; every decoding then fails with it
};

// The choice for a value of the setting (nullptr or empty: none).
[[nodiscard]] KernelChoice ChooseKernel(const char* setting);

// The process's choice, made on first use from the environment.
[[nodiscard]] const KernelChoice& ChosenKernel();

}  // namespace tolvane::internal::json
