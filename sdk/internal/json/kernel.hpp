#pragma once
// Which kernel the reading code runs on. The units that walk a text with
// simdjson's On-Demand API are compiled once per kernel (cmake/kernels.cmake):
// for the build's baseline (simdjson's fallback walk on x86-64) and, on
// x86-64, for AVX2 (haswell) and AVX-512 (icelake), each copy in a namespace
// of its own. Each kernel unit's entry points are called through
// TOLVANE_ON_KERNEL, on the copy chosen here once per process: the best one
// the CPU runs, or the one TOLVANE_JSON_KERNEL names.

#include <string>
#include <string_view>
#include <type_traits>

#include "tolvane/v2/error.hpp"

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

// What a call that returns R gives when the setting was refused.
template <typename R>
R RefusedKernel(const KernelChoice& chosen) {
  if constexpr (std::is_same_v<R, Error>) {
    return NewError(chosen.refusal);
  } else {
    return Unexpected(NewError(chosen.refusal));
  }
}

// Returns call (a function of the kernel units, with its arguments) as made
// in ns::kernel_<chosen kernel>, the namespace of that kernel's build; a
// refused setting fails it with RefusedKernel. For the units built with
// tolvane_json_kernels, which defines TOLVANE_JSON_VECTOR_KERNELS where the
// vector kernels are built.
#ifdef TOLVANE_JSON_VECTOR_KERNELS
#define TOLVANE_ON_VECTOR_KERNELS_(ns, call)                                               \
  if (chosen_.kernel == ::tolvane::internal::json::Kernel::Icelake) return ns::kernel_icelake::call; \
  if (chosen_.kernel == ::tolvane::internal::json::Kernel::Haswell) return ns::kernel_haswell::call;
#else
#define TOLVANE_ON_VECTOR_KERNELS_(ns, call)
#endif
#define TOLVANE_ON_KERNEL(ns, call)                                                                  \
  do {                                                                                               \
    const ::tolvane::internal::json::KernelChoice& chosen_ = ::tolvane::internal::json::ChosenKernel(); \
    if (!chosen_.refusal.empty()) {                                                                  \
      return ::tolvane::internal::json::RefusedKernel<decltype(ns::kernel_fallback::call)>(chosen_);   \
    }                                                                                                \
    TOLVANE_ON_VECTOR_KERNELS_(ns, call)                                                             \
    return ns::kernel_fallback::call;                                                                \
  } while (false)

// declare(NAME) for the namespace name of each kernel this build has: the
// calling unit's declarations of the kernel units' entry points, which it
// calls through TOLVANE_ON_KERNEL.
#ifdef TOLVANE_JSON_VECTOR_KERNELS
#define TOLVANE_KERNEL_ENTRIES(declare) declare(kernel_fallback) declare(kernel_haswell) declare(kernel_icelake)
#else
#define TOLVANE_KERNEL_ENTRIES(declare) declare(kernel_fallback)
#endif

}  // namespace tolvane::internal::json
