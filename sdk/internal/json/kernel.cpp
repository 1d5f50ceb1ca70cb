// The choice of the reading code's kernel, once per process, and the JSON
// layer's entry points on it: the checker and Unmarshal into a Value.

#include "internal/json/kernel.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/json/reader.hpp"
#include "internal/json/simdjson.hpp"
#include "internal/json/validate.hpp"

namespace tolvane::internal::json {
namespace {

struct Known {
  Kernel kernel;
  std::string_view name;
  bool built;
};

// Best first. The vector kernels are built on x86-64 only (cmake/kernels.cmake).
#ifdef TOLVANE_JSON_VECTOR_KERNELS
constexpr bool kVectorKernels = true;
#else
constexpr bool kVectorKernels = false;
#endif
constexpr Known kKnown[] = {
    {Kernel::Icelake, "icelake", kVectorKernels},
    {Kernel::Haswell, "haswell", kVectorKernels},
    {Kernel::Fallback, "fallback", true},
};

// Whether this CPU runs simdjson's implementation of that name, by simdjson's
// own test of the CPU's features.
const simdjson::implementation* runnable(std::string_view name) noexcept {
  const simdjson::implementation* impl = simdjson::get_available_implementations()[name];
  if (impl == nullptr || !impl->supported_by_runtime_system()) return nullptr;
  return impl;
}

}  // namespace

KernelChoice ChooseKernel(const char* setting) {
  const std::string_view wanted = setting == nullptr ? std::string_view() : std::string_view(setting);
  if (wanted.empty()) {
    for (const Known& k : kKnown) {
      if (k.built && (k.kernel == Kernel::Fallback || runnable(k.name) != nullptr)) return {k.kernel, k.name, false, {}};
    }
  }
  for (const Known& k : kKnown) {
    if (k.name != wanted) continue;
    KernelChoice choice{k.kernel, k.name, true, {}};
    if (!k.built) {
      choice.refusal = std::string(kKernelVariable) + "=" + std::string(wanted) + ": this build has no such kernel";
    } else if (runnable(k.name) == nullptr) {
      choice.refusal = std::string(kKernelVariable) + "=" + std::string(wanted) + ": this CPU cannot run that kernel";
    }
    return choice;
  }
  KernelChoice unknown;
  unknown.forced = true;
  unknown.refusal =
      std::string(kKernelVariable) + "=" + std::string(wanted) + ": no such kernel (fallback, haswell, icelake)";
  return unknown;
}

const KernelChoice& ChosenKernel() {
  static const KernelChoice choice = [] {
    KernelChoice c = ChooseKernel(std::getenv(kKernelVariable));
    // A forced kernel scans on simdjson's implementation of the same name too.
    if (c.forced && c.refusal.empty()) simdjson::get_active_implementation() = runnable(c.name);
    return c;
  }();
  return choice;
}

// A refused setting fails the checker as a CPU without any kernel would.
template <>
simdjson::error_code RefusedKernel<simdjson::error_code>(const KernelChoice& /*chosen*/) {
  return simdjson::UNSUPPORTED_ARCHITECTURE;
}

// What each kernel's build of validate.cpp and unmarshal_value.cpp defines.
#define TOLVANE_JSON_ENTRIES(kernel)                                               \
  namespace detail::kernel {                                                       \
  simdjson::error_code validateText(const char*, std::size_t, std::size_t);        \
  template <typename T>                                                            \
  Error unmarshal(PaddedView, T&, RecordBudget&);                                  \
  }
TOLVANE_KERNEL_ENTRIES(TOLVANE_JSON_ENTRIES)
#undef TOLVANE_JSON_ENTRIES

namespace detail {

simdjson::error_code validate(const char* data, std::size_t size, std::size_t capacity) {
  TOLVANE_ON_KERNEL(::tolvane::internal::json::detail, validateText(data, size, capacity));
}

simdjson::error_code validate(std::string_view json) { return validate(json.data(), json.size(), json.size()); }

}  // namespace detail

template <>
Error Unmarshal<Value>(PaddedView json, Value& out, RecordBudget& budget) {
  TOLVANE_ON_KERNEL(::tolvane::internal::json::detail, unmarshal<Value>(json, out, budget));
}

}  // namespace tolvane::internal::json
