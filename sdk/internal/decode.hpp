#pragma once
// Decoding of controller replies, and the errors of a refused call and of
// one that ran out of memory. Only declarations: the decoders live in
// decode_records.cpp, decode_cloudlet.cpp and error_response.cpp, so an
// operation that includes this sees no parser.
//
// The operations own the response and close its body; the decoders only read
// it (handleErrorResponse also closes it, which is harmless to repeat).

#include "internal/http/body.hpp"
#include "internal/json/padded_view.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/http.hpp"
#include "tolvane/v2/types.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvane::internal {

// The APIError of a reply with an error status: the messages
// "{operation} failed with status {code}" and the body text (when the response
// has a body, even an empty one). Reads the body to its end, keeping what was
// read before a read failure, and closes it. Never fails.
[[nodiscard]] Error handleErrorResponse(http::Response& resp, std::string_view operation);
// The same APIError from a status and the body bytes already read.
[[nodiscard]] Error statusError(std::string_view operation, long status, std::string body);
// "{operation} failed: out of memory", or the bare "out of memory" when even
// that text cannot be made: the error of an operation that the allocator
// refused.
[[nodiscard]] Error outOfMemory(std::string_view operation) noexcept;

// Every decoder of a list of records decodes at most maxRecords of them (0:
// no limit), counting the records nested in their lists (an App's
// RequiredOutboundConnections) and the envelopes of a stream, and fails with
// tooManyRecords beyond that. Room for records is reserved only as records
// are read, never from the size of the body. The default is HTTPClient's.

// "response holds more than {maxRecords} records
// (HTTPClient::MaxRecordsPerResponse)".
[[nodiscard]] Error tooManyRecords(std::size_t maxRecords);

// The records of a successful reply in either body form: a JSON array of T, or
// a stream of envelopes. Reads the whole body. Instantiated for App,
// AppInstance and Cloudlet.
template <typename T>
[[nodiscard]] Result<std::vector<T>> parseStreamingResponse(
    http::Response& resp, std::size_t maxRecords = HTTPClient{}.MaxRecordsPerResponse);

// The first of those records, decoded into first (a fresh record); false when
// the reply holds none. Every record is read, with the same errors as
// parseStreamingResponse. Instantiated for App.
template <typename T>
[[nodiscard]] Result<bool> parseFirstRecord(http::Response& resp, T& first,
                                            std::size_t maxRecords = HTTPClient{}.MaxRecordsPerResponse);
extern template Result<bool> parseFirstRecord<App>(http::Response&, App&, std::size_t);

// Whether body is the array form (its first byte is '['); fails for an empty body.
[[nodiscard]] Result<bool> isV2Response(std::string_view body);

// The array form: every element, messages included; the status plays no part.
// The PaddedView form decodes in place; the other works on a padded copy.
template <typename T>
[[nodiscard]] Result<std::vector<T>> parseStreamingResponseV2(
    std::int64_t statusCode, json::PaddedView body, std::size_t maxRecords = HTTPClient{}.MaxRecordsPerResponse);
template <typename T>
[[nodiscard]] Result<std::vector<T>> parseStreamingResponseV2(
    std::int64_t statusCode, std::string_view body, std::size_t maxRecords = HTTPClient{}.MaxRecordsPerResponse);

// The envelope stream: the envelopes, the status (replaced by a result code
// that comes with a result message) and one error per marker word found in a
// data message. Forms as for parseStreamingResponseV2.
template <typename T>
[[nodiscard]] Result<Responses<T>> parseStreamingResponseV1(
    std::int64_t statusCode, json::PaddedView body, std::size_t maxRecords = HTTPClient{}.MaxRecordsPerResponse);
template <typename T>
[[nodiscard]] Result<Responses<T>> parseStreamingResponseV1(
    std::int64_t statusCode, std::string_view body, std::size_t maxRecords = HTTPClient{}.MaxRecordsPerResponse);

// The instantiations for one record type (defined in decode_records.cpp).
#define TOLVANE_DECODERS_FOR(T, prefix)                                                                     \
  prefix template Result<std::vector<T>> parseStreamingResponse<T>(http::Response&, std::size_t);             \
  prefix template Result<std::vector<T>> parseStreamingResponseV2<T>(std::int64_t, json::PaddedView, std::size_t); \
  prefix template Result<std::vector<T>> parseStreamingResponseV2<T>(std::int64_t, std::string_view, std::size_t); \
  prefix template Result<Responses<T>> parseStreamingResponseV1<T>(std::int64_t, json::PaddedView, std::size_t);   \
  prefix template Result<Responses<T>> parseStreamingResponseV1<T>(std::int64_t, std::string_view, std::size_t);
TOLVANE_DECODERS_FOR(App, extern)
TOLVANE_DECODERS_FOR(AppInstance, extern)
TOLVANE_DECODERS_FOR(Cloudlet, extern)

// The cloudlets of a stream of envelopes, read as ParseJSONLines reads a body
// (its errors for malformed, cut-off or unreadable input, or the JSON reader's
// error for a value that does not fit an envelope), or an APIError with the
// HTTP status when any envelope carries a message. The whole body is read
// before any envelope is examined.
[[nodiscard]] Result<std::vector<Cloudlet>> parseCloudletEnvelopes(
    http::Response& resp, std::size_t maxRecords = HTTPClient{}.MaxRecordsPerResponse);

// A readable name of T for messages, such as "std::vector<tolvane::v2::App>".
template <typename T>
constexpr std::string_view TypeName() {
  std::string_view p = __PRETTY_FUNCTION__;  // "...[with T = X; ...]" (g++) or "...[T = X]" (clang)
  constexpr std::string_view marker = "T = ";
  const auto start = p.find(marker);
  if (start == std::string_view::npos) return p;
  p.remove_prefix(start + marker.size());
  if (const auto semi = p.find("; "); semi != std::string_view::npos) return p.substr(0, semi);
  return p.substr(0, p.rfind(']'));
}

// Fills result, which must be a std::vector<Cloudlet>, from a stream of
// envelopes. Any other destination gives "unsupported result type: %T" once
// the stream turned out free of messages. result is untouched on failure.
template <typename Dest>
[[nodiscard]] Error parseStreamingCloudletResponse(http::Response& resp, Dest& result,
                                                   std::size_t maxRecords = HTTPClient{}.MaxRecordsPerResponse) {
  auto cloudlets = parseCloudletEnvelopes(resp, maxRecords);
  if (!cloudlets) return cloudlets.error();
  if constexpr (std::is_same_v<Dest, std::vector<Cloudlet>>) {
    result = std::move(*cloudlets);
    return {};
  } else {
    return Errorf("unsupported result type: {}", TypeName<Dest>());
  }
}

// Fills result from the first JSON value of the body; what follows that
// value is not examined. "failed to decode JSON response: %w" around the
// reading, scanning or decoding error; an empty body fails. result is
// untouched on failure. Instantiated for CloudletManifest and
// CloudletResourceUsage.
template <typename Dest>
[[nodiscard]] Error parseDirectJSONResponse(http::Response& resp, Dest& result);
extern template Error parseDirectJSONResponse<CloudletManifest>(http::Response&, CloudletManifest&);
extern template Error parseDirectJSONResponse<CloudletResourceUsage>(http::Response&, CloudletResourceUsage&);

}  // namespace tolvane::internal
