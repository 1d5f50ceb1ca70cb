// The decoders of controller replies and Unmarshal of the wire types as
// their callers see them: each runs the build of decode_records.cpp,
// decode_cloudlet.cpp or decode_wire.cpp for the reader's kernel, chosen once
// per process (json/kernel.hpp).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/decode.hpp"
#include "internal/json/kernel.hpp"
#include "internal/types_json.hpp"

namespace tolvane::internal {

// What each kernel's build of decode_records.cpp, decode_cloudlet.cpp and
// decode_wire.cpp defines.
#define TOLVANE_DECODE_ENTRIES(kernel)                                                                           \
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
  Result<std::vector<Cloudlet>> parseCloudletEnvelopes(http::Response&, std::size_t);                            \
  template <typename Dest>                                                                                       \
  Error parseDirectJSONResponse(http::Response&, Dest&);                                                         \
  }                                                                                                              \
  namespace json::detail::kernel {                                                                               \
  template <typename T>                                                                                          \
  Error unmarshal(PaddedView, T&, RecordBudget&);                                                                \
  }
// Nothing here defines these templates, so a signature that differs from the kernels' builds shows
// up at link time, not when this compiles. They carry no default arguments, so the calls below
// pass maxRecords explicitly.
TOLVANE_KERNEL_ENTRIES(TOLVANE_DECODE_ENTRIES)
#undef TOLVANE_DECODE_ENTRIES

// Returns call as made by the chosen kernel's build.
#define TOLVANE_DECODE_ON_KERNEL(call) TOLVANE_ON_KERNEL(::tolvane::internal, call)

Error tooManyRecords(std::size_t maxRecords) {
  // Defined once for the kernels to share: their namespaces are nested in this one, so
  // orOverBudget and parseCloudletEnvelopes find it by its plain name.
  return Errorf("response holds more than {} records (HTTPClient::MaxRecordsPerResponse)", maxRecords);
}

// Looks at one byte and parses nothing, so "[garbage" is true and its fault is left to the array
// decoder. readReplyBody uses the answer to choose the form.
Result<bool> isV2Response(std::string_view body) {
  // Must come first, since front() of an empty view is undefined. A reply with no body at all ends
  // here too, because readReplyBody then passes an empty text.
  if (body.empty()) return Unexpected(NewError("malformatted response body"));
  // Leading whitespace is deliberately not skipped: " [" is taken as a stream.
  return body.front() == '[';
}

template <typename T>
Result<std::vector<T>> parseStreamingResponse(http::Response& resp, std::size_t maxRecords) {
  // The commas in the call are shielded by its parentheses. A call with two template arguments
  // would be split into two macro arguments.
  TOLVANE_DECODE_ON_KERNEL(parseStreamingResponse<T>(resp, maxRecords));
}

// In the array form the kernel's build decodes straight into first, so a caller must not rely on
// its contents after a failure.
template <typename T>
Result<bool> parseFirstRecord(http::Response& resp, T& first, std::size_t maxRecords) {
  TOLVANE_DECODE_ON_KERNEL(parseFirstRecord<T>(resp, first, maxRecords));
}

// The view must already carry the reader's padding, as PaddedView::Of provides. The kernels'
// builds ignore statusCode.
template <typename T>
Result<std::vector<T>> parseStreamingResponseV2(std::int64_t statusCode, json::PaddedView body,
                                                std::size_t maxRecords) {
  TOLVANE_DECODE_ON_KERNEL(parseStreamingResponseV2<T>(statusCode, body, maxRecords));
}

// Costs a second buffer of body.size() + json::kPadding bytes, made in the kernel's build and
// freed when it returns.
template <typename T>
Result<std::vector<T>> parseStreamingResponseV2(std::int64_t statusCode, std::string_view body,
                                                std::size_t maxRecords) {
  TOLVANE_DECODE_ON_KERNEL(parseStreamingResponseV2<T>(statusCode, body, maxRecords));
}

// A refused change is not a failure of this call: with a marker word or a bad status the Result
// still holds a value, and the caller must ask its Error() or IsSuccessful().
template <typename T>
Result<Responses<T>> parseStreamingResponseV1(std::int64_t statusCode, json::PaddedView body,
                                              std::size_t maxRecords) {
  TOLVANE_DECODE_ON_KERNEL(parseStreamingResponseV1<T>(statusCode, body, maxRecords));
}

template <typename T>
Result<Responses<T>> parseStreamingResponseV1(std::int64_t statusCode, std::string_view body,
                                              std::size_t maxRecords) {
  TOLVANE_DECODE_ON_KERNEL(parseStreamingResponseV1<T>(statusCode, body, maxRecords));
}

// Not a template, so there is no instantiation of it below; the kernels' builds define a function
// of the same name and parameters in their own namespaces.
Result<std::vector<Cloudlet>> parseCloudletEnvelopes(http::Response& resp, std::size_t maxRecords) {
  TOLVANE_DECODE_ON_KERNEL(parseCloudletEnvelopes(resp, maxRecords));
}

// No record limit applies here: the kernel's build decodes with an unbounded budget into a local
// Dest and moves it to result after success.
template <typename Dest>
Error parseDirectJSONResponse(http::Response& resp, Dest& result) {
  TOLVANE_DECODE_ON_KERNEL(parseDirectJSONResponse<Dest>(resp, result));
}

#undef TOLVANE_DECODE_ON_KERNEL

// Matches the extern template in decode.hpp. Another destination type needs a line there, here and
// in decode_cloudlet.cpp, or its callers do not link.
template Error parseDirectJSONResponse<CloudletManifest>(http::Response&, CloudletManifest&);
template Error parseDirectJSONResponse<CloudletResourceUsage>(http::Response&, CloudletResourceUsage&);

// Another record type needs the same line in decode_records.cpp, since this body merely forwards
// to that build.
template Result<bool> parseFirstRecord<App>(http::Response&, App&, std::size_t);

// The empty prefix turns the extern declarations of decode.hpp into definitions, so these lines
// must follow the template bodies above.
TOLVANE_DECODERS_FOR(App, )
TOLVANE_DECODERS_FOR(AppInstance, )
TOLVANE_DECODERS_FOR(Cloudlet, )

}  // namespace tolvane::internal

namespace tolvane::internal::json {

// Specializes Unmarshal<T> for one wire type. The budget goes through by reference, so records
// counted in the kernel's build stay counted for the caller. The kernels are looked up under
// json::detail here, unlike the decoders above.
#define TOLVANE_WIRE_DISPATCH_(T)                                                      \
  template <>                                                                          \
  Error Unmarshal<T>(PaddedView json, T & out, RecordBudget & budget) {                \
    TOLVANE_ON_KERNEL(::tolvane::internal::json::detail, unmarshal<T>(json, out, budget)); \
  }
TOLVANE_WIRE_DECODED(TOLVANE_WIRE_DISPATCH_)
#undef TOLVANE_WIRE_DISPATCH_

}  // namespace tolvane::internal::json
