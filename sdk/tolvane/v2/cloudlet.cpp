// Cloudlet operations and their two decoders.

#include "internal/decode.hpp"
#include "tolvane/v2/client.hpp"
#include "internal/operation.hpp"
#include "internal/http/body.hpp"
#include "internal/http/transport.hpp"
#include "internal/json/json.hpp"
#include "internal/types_json.hpp"
#include "tolvane/v2/types.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::internal {

Result<std::vector<Cloudlet>> parseCloudletEnvelopes(http::Response& resp) {
  std::vector<Response<Cloudlet>> envelopes;
  if (resp.body) {
    http::ReadResult in = http::ReadAll(*resp.body);
    // The run of well-formed envelopes, parsed a batch at a time; the rest,
    // and a read failure, go through ParseJSONLines as the whole body did, so
    // failures read the same.
    auto keep = [&envelopes](Response<Cloudlet>&& envelope) -> Error {
      envelopes.push_back(std::move(envelope));
      return {};
    };
    auto taken = json::UnmarshalLeadingObjects<Response<Cloudlet>>(json::PaddedView::Of(in.data), keep);
    if (!taken) return Unexpected(taken.error());
    std::string rest = in.data.substr(*taken);
    std::unique_ptr<http::Body> restBody;
    if (in.err) {
      restBody = std::make_unique<http::CutOffBody>(std::move(rest), std::move(in.err));
    } else {
      restBody = std::make_unique<http::StringBody>(std::move(rest));
    }
    Error err = http::ParseJSONLines(*restBody, [&envelopes](std::string_view raw) -> Error {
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

namespace tolvane {
// Reads cloudlets from the controller. Every operation posts a filter built from a key and a
// region, then handles a failed call, a not-found answer and the parsing of the body, in that
// order. The list read treats not-found as an empty result, while the two single-object reads
// share a template that turns it into an error. A success line is logged only once parsing has
// succeeded.
inline namespace v2 {

// ---------------------------------------------------------------------------
// Cloudlet operations.

namespace {

using internal::Operation;

// The operation name is plural, but the controller path ends in the singular ShowCloudlet.
constexpr Operation kShowCloudlets{"ShowCloudlets", "/api/v1/auth/ctrl/ShowCloudlet", true};
constexpr Operation kGetCloudletManifest{"GetCloudletManifest", "/api/v1/auth/ctrl/GetCloudletManifest", true};
constexpr Operation kGetCloudletResourceUsage{"GetCloudletResourceUsage",
                                              "/api/v1/auth/ctrl/GetCloudletResourceUsage", true};

CloudletFilter cloudletFilter(const CloudletKey& key, const std::string& region) {
  CloudletFilter filter;
  filter.Cloudlet.Key = key;
  filter.Region = region;
  return filter;
}

// The two single-object reads differ only in their row, record and texts.
template <typename Record>
Result<Record> getCloudletObject(const Client& c, const Context& ctx, const Operation& op, const CloudletKey& key,
                                 const std::string& region, std::string_view what, std::string_view logLine) {
  auto resp = internal::post(c, ctx, op, cloudletFilter(key, region));
  if (!resp) return Unexpected(resp.error());
  // Checked before parsing, so the body of a not-found answer is never read as a record.
  // ErrResourceNotFound is wrapped so that callers can still recognise it; for key acme/edge1 in
  // region EU the added text reads "cloudlet manifest acme/edge1 in region EU".
  if (resp->NotFound()) {
    return Unexpected(Wrapf(ErrResourceNotFound, "{} {}/{} in region {}", what, key.Organization, key.Name, region));
  }
  Record record;
  // The first star takes the value out of the Result, the second reaches the response inside it.
  // On a parse error the partly filled record is dropped and the error goes through parseFailure
  // with the operation.
  if (auto err = internal::parseDirectJSONResponse(**resp, record)) return Unexpected(internal::parseFailure(op, err));
  c.logf("{}: retrieved {} for {}/{}", op.Name, logLine, key.Organization, key.Name);
  return record;
}

}  // namespace

Result<std::vector<Cloudlet>> Client::ShowCloudlets(const Context& ctx, const CloudletKey& cloudletKey,
                                                    const std::string& region) const {
  auto resp = internal::post(*this, ctx, kShowCloudlets, cloudletFilter(cloudletKey, region));
  if (!resp) return Unexpected(resp.error());
  // Nothing found is a success with an empty list here, returned before the log line, so callers
  // must test for emptiness and not for an error.
  if (resp->NotFound()) return std::vector<Cloudlet>{};
  std::vector<Cloudlet> cloudlets;
  if (auto err = internal::parseStreamingCloudletResponse(**resp, cloudlets)) {
    return Unexpected(internal::parseFailure(kShowCloudlets, err));
  }
  logf("ShowCloudlets: found {} cloudlets matching criteria", cloudlets.size());
  return cloudlets;
}

Result<CloudletManifest> Client::GetCloudletManifest(const Context& ctx, const CloudletKey& cloudletKey,
                                                     const std::string& region) const {
  // The first text goes into the not-found error, the second into the log line.
  return getCloudletObject<CloudletManifest>(*this, ctx, kGetCloudletManifest, cloudletKey, region,
                                             "cloudlet manifest", "manifest");
}

Result<CloudletResourceUsage> Client::GetCloudletResourceUsage(const Context& ctx, const CloudletKey& cloudletKey,
                                                               const std::string& region) const {
  return getCloudletObject<CloudletResourceUsage>(*this, ctx, kGetCloudletResourceUsage, cloudletKey, region,
                                                  "cloudlet resource usage", "usage");
}

}  // namespace v2
}  // namespace tolvane
