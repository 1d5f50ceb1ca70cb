// Cloudlet operations and their two decoders.

#include "internal/decode.hpp"
#include "internal/http/body.hpp"
#include "internal/http/transport.hpp"
#include "internal/json/json.hpp"
#include "internal/types_json.hpp"
#include "tolvane/v2/types.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tolvane::internal {

Result<std::vector<Cloudlet>> parseCloudletEnvelopes(http::Response& resp) {
  std::vector<Response<Cloudlet>> envelopes;
  if (resp.body) {
    Error err = http::ParseJSONLines(*resp.body, [&envelopes](std::string_view raw) -> Error {
      Response<Cloudlet> envelope;
      if (auto decodeErr = json::Unmarshal(raw, envelope)) return decodeErr;
      envelopes.push_back(std::move(envelope));
      return {};
    });
    if (err) return Unexpected(err);
  }

  // Each envelope gives either a cloudlet or a message; the result part is
  // not consulted here.
  std::vector<Cloudlet> cloudlets;
  std::vector<std::string> messages;
  for (auto& envelope : envelopes) {
    if (envelope.HasData()) {
      cloudlets.push_back(std::move(envelope.Data));
    } else {
      messages.push_back(std::move(envelope.Data.Message));
    }
  }
  if (!messages.empty()) return Unexpected(NewAPIError(resp.StatusCode, std::move(messages)));
  return cloudlets;
}

Error decodeFirstJSONValue(http::Response& resp, const std::function<Error(std::string_view)>& fill) {
  http::ReadResult read;
  if (resp.body) read = http::ReadAll(*resp.body);

  // Stops the scan after the first value, so whatever follows is never examined.
  static const Error stopAfterFirst = NewError("stop after the first value");
  bool found = false;
  Error fillErr;
  Error scanErr = json::ForEachValue(read.data, [&](std::string_view value) -> Error {
    found = true;
    fillErr = fill(value);
    return stopAfterFirst;
  });
  // A value complete before a read failure counts, as with any streaming reader.
  if (found) return fillErr ? Wrap("failed to decode JSON response", fillErr) : Error();
  if (read.err) return Wrap("failed to decode JSON response", read.err);
  if (scanErr) return Wrap("failed to decode JSON response", scanErr);
  // Empty or blank: let the reader describe the missing value.
  Error emptyErr = fill(read.data);
  if (!emptyErr) emptyErr = NewError("unexpected end of JSON input");
  return Wrap("failed to decode JSON response", emptyErr);
}

}  // namespace tolvane::internal
