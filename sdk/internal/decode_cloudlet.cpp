// The decoders of the cloudlet replies: the stream of cloudlet envelopes and
// the single-object replies (manifest, resource usage). Both decode the body
// where it was read, without a second copy of it. Built once per kernel of
// the reader (cmake/kernels.cmake), each build in that kernel's namespace;
// decode_dispatch.cpp calls the one chosen for the process.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/decode.hpp"
#include "internal/http/body.hpp"
#include "internal/http/json_lines.hpp"
#include "internal/json/read_document.hpp"
#include "internal/json/reader.hpp"
#include "internal/json/scan.hpp"
#include "internal/json/stream_reader.hpp"
#include "internal/types_json.hpp"
#include "tolvane/v2/types.hpp"

namespace tolvane::internal::TOLVANE_JSON_KERNEL_NS {

Result<std::vector<Cloudlet>> parseCloudletEnvelopes(http::Response& resp, std::size_t maxRecords) {
  // Each envelope gives either a cloudlet or a message; the result part is
  // not consulted here. Kept as each envelope is decoded, so no envelope is
  // held beyond its own decoding.
  std::vector<Cloudlet> cloudlets;
  std::vector<std::string> messages;
  if (resp.body) {
    http::ReadResult in = http::ReadAll(*resp.body);
    const json::PaddedView body = json::PaddedView::Of(in.data);
    auto budget = json::RecordBudget::Of(maxRecords);
    const std::size_t limit = budget.Left;
    auto keep = [&](Response<Cloudlet>&& envelope) -> Error {
      if (envelope.HasData()) {
        if (cloudlets.size() == cloudlets.capacity()) json::detail::grow(cloudlets, limit - cloudlets.size());
        cloudlets.push_back(std::move(envelope.Data));
      } else {
        messages.push_back(std::move(envelope.Data.Message));
      }
      return {};
    };
    // Read as ParseJSONLines reads a body, not through it: that checks and
    // copies each value apart, which takes more time (bench/README.md). The
    // run of well-formed envelopes is parsed a batch at a time; the rest one
    // value at a time from the same buffer, its failures (and a read failure)
    // worded as ParseJSONLines words them.
    auto taken =
        json::UnmarshalLeadingObjects<Response<Cloudlet>>(body, keep, [] { return Response<Cloudlet>{}; }, budget);
    if (!taken) return Unexpected(taken.error());
    Error decodeErr;
    Error scanErr = json::ForEachValue(body.Sub(body.View().substr(*taken)), [&](json::PaddedView raw) -> Error {
      Response<Cloudlet> envelope;
      if ((decodeErr = json::detail::unmarshal(raw, envelope, budget))) return decodeErr;
      return keep(std::move(envelope));
    });
    if (budget.Exceeded) return Unexpected(tooManyRecords(maxRecords));
    if (decodeErr) return Unexpected(std::move(decodeErr));
    if (Error err = http::jsonLineFailure(std::move(in.err), std::move(scanErr))) return Unexpected(std::move(err));
  }
  if (!messages.empty()) return Unexpected(NewAPIError(resp.StatusCode, std::move(messages)));
  return cloudlets;
}

namespace {

// Reads the body and hands its first JSON value, in place, to fill; what
// follows that value is not examined. "failed to decode JSON response: %w"
// around the reading, scanning or fill error; an empty body fails.
Error decodeFirstJSONValue(http::Response& resp, const std::function<Error(json::PaddedView)>& fill) {
  http::ReadResult read;
  if (resp.body) read = http::ReadAll(*resp.body);
  const json::PaddedView body = json::PaddedView::Of(read.data);

  // Stops the scan after the first value, so whatever follows is never examined.
  static const Error stopAfterFirst = NewError("stop after the first value");
  bool found = false;
  Error fillErr;
  Error scanErr = json::ForEachValue(body, [&](json::PaddedView value) -> Error {
    found = true;
    fillErr = fill(value);
    return stopAfterFirst;
  });
  // A value complete before a read failure counts, as with any streaming reader.
  if (found) return fillErr ? Wrap("failed to decode JSON response", fillErr) : Error();
  if (read.err) return Wrap("failed to decode JSON response", read.err);
  if (scanErr) return Wrap("failed to decode JSON response", scanErr);
  // Empty or blank: let the reader describe the missing value.
  Error emptyErr = fill(body);
  if (!emptyErr) emptyErr = NewError("unexpected end of JSON input");
  return Wrap("failed to decode JSON response", emptyErr);
}

}  // namespace

template <typename Dest>
Error parseDirectJSONResponse(http::Response& resp, Dest& result) {
  Dest decoded{};
  auto fill = [&](json::PaddedView value) {
    json::RecordBudget unbounded;
    return json::detail::unmarshal(value, decoded, unbounded);
  };
  if (auto err = decodeFirstJSONValue(resp, fill)) {
    return err;
  }
  result = std::move(decoded);
  return {};
}

template Error parseDirectJSONResponse<CloudletManifest>(http::Response&, CloudletManifest&);
template Error parseDirectJSONResponse<CloudletResourceUsage>(http::Response&, CloudletResourceUsage&);

}  // namespace tolvane::internal::TOLVANE_JSON_KERNEL_NS
