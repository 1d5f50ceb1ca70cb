// The decoders of listing replies as their callers see them: each runs the
// build of decode_records.cpp for the reader's kernel, chosen once per
// process (json/kernel.hpp).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/decode.hpp"
#include "internal/json/kernel.hpp"

namespace tolvane::internal {

// What each kernel's build of decode_records.cpp defines.
#define TOLVANE_KERNEL_DECODERS(kernel)                                                                          \
  namespace kernel {                                                                                             \
  template <typename T>                                                                                          \
  Result<std::vector<T>> parseStreamingResponse(http::Response&, std::size_t);                                   \
  template <typename T>                                                                                          \
  Result<bool> parseFirstRecord(http::Response&, T&, std::size_t);                                               \
  template <typename T>                                                                                          \
  Result<std::vector<T>> parseStreamingResponseV2(std::int64_t, json::PaddedView, std::size_t);                  \
  template <typename T>                                                                                          \
  Result<std::vector<T>> parseStreamingResponseV2(std::int64_t, std::string_view, std::size_t);                  \
  template <typename T>                                                                                          \
  Result<Responses<T>> parseStreamingResponseV1(std::int64_t, json::PaddedView, std::size_t);                    \
  template <typename T>                                                                                          \
  Result<Responses<T>> parseStreamingResponseV1(std::int64_t, std::string_view, std::size_t);                    \
  }
TOLVANE_KERNEL_DECODERS(kernel_fallback)
#ifdef TOLVANE_JSON_VECTOR_KERNELS
TOLVANE_KERNEL_DECODERS(kernel_haswell)
TOLVANE_KERNEL_DECODERS(kernel_icelake)
#endif
#undef TOLVANE_KERNEL_DECODERS

namespace {

// Returns call made in the chosen kernel's namespace; a refused setting of
// the kernel fails every decoding.
#ifdef TOLVANE_JSON_VECTOR_KERNELS
#define TOLVANE_ON_KERNEL(call)                                                         \
  do {                                                                                  \
    const json::KernelChoice& chosen = json::ChosenKernel();                            \
    if (!chosen.refusal.empty()) return Unexpected(NewError(chosen.refusal));          \
    if (chosen.kernel == json::Kernel::Icelake) return kernel_icelake::call;            \
    if (chosen.kernel == json::Kernel::Haswell) return kernel_haswell::call;            \
    return kernel_fallback::call;                                                       \
  } while (false)
#else
#define TOLVANE_ON_KERNEL(call)                                                         \
  do {                                                                                  \
    const json::KernelChoice& chosen = json::ChosenKernel();                            \
    if (!chosen.refusal.empty()) return Unexpected(NewError(chosen.refusal));          \
    return kernel_fallback::call;                                                       \
  } while (false)
#endif

}  // namespace

Error tooManyRecords(std::size_t maxRecords) {
  return Errorf("response holds more than {} records (HTTPClient::MaxRecordsPerResponse)", maxRecords);
}

Result<bool> isV2Response(std::string_view body) {
  if (body.empty()) return Unexpected(NewError("malformatted response body"));
  // Leading whitespace is deliberately not skipped: " [" is taken as a stream.
  return body.front() == '[';
}

template <typename T>
Result<std::vector<T>> parseStreamingResponse(http::Response& resp, std::size_t maxRecords) {
  TOLVANE_ON_KERNEL(parseStreamingResponse<T>(resp, maxRecords));
}

template <typename T>
Result<bool> parseFirstRecord(http::Response& resp, T& first, std::size_t maxRecords) {
  TOLVANE_ON_KERNEL(parseFirstRecord<T>(resp, first, maxRecords));
}

template <typename T>
Result<std::vector<T>> parseStreamingResponseV2(std::int64_t statusCode, json::PaddedView body,
                                                std::size_t maxRecords) {
  TOLVANE_ON_KERNEL(parseStreamingResponseV2<T>(statusCode, body, maxRecords));
}

template <typename T>
Result<std::vector<T>> parseStreamingResponseV2(std::int64_t statusCode, std::string_view body,
                                                std::size_t maxRecords) {
  TOLVANE_ON_KERNEL(parseStreamingResponseV2<T>(statusCode, body, maxRecords));
}

template <typename T>
Result<Responses<T>> parseStreamingResponseV1(std::int64_t statusCode, json::PaddedView body,
                                              std::size_t maxRecords) {
  TOLVANE_ON_KERNEL(parseStreamingResponseV1<T>(statusCode, body, maxRecords));
}

template <typename T>
Result<Responses<T>> parseStreamingResponseV1(std::int64_t statusCode, std::string_view body,
                                              std::size_t maxRecords) {
  TOLVANE_ON_KERNEL(parseStreamingResponseV1<T>(statusCode, body, maxRecords));
}

#undef TOLVANE_ON_KERNEL

template Result<bool> parseFirstRecord<App>(http::Response&, App&, std::size_t);

TOLVANE_DECODERS_FOR(App, )
TOLVANE_DECODERS_FOR(AppInstance, )
TOLVANE_DECODERS_FOR(Cloudlet, )

}  // namespace tolvane::internal
