// Cloudlet operations.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/operation.hpp"
#include "tolvane/v2/client.hpp"
#include "tolvane/v2/types.hpp"

namespace tolvane {
// Reads cloudlets, their manifests and their resource usage from the controller. Each operation
// posts the same kind of filter, made from a key and a region, and runs inside internal::guard,
// which gets the operation's row and the body that does the work. They part ways when nothing is
// found: the list operation returns an empty list, while the two single-object reads return
// ErrResourceNotFound.
inline namespace v2 {

// ---------------------------------------------------------------------------
// Cloudlet operations.

namespace {

using internal::Operation;

// The name is what messages and logs show and the path is what is requested. They need not match:
// here the path ends in the singular ShowCloudlet.
constexpr Operation kShowCloudlets{"ShowCloudlets", "/api/v1/auth/ctrl/ShowCloudlet", true};
constexpr Operation kGetCloudletManifest{"GetCloudletManifest", "/api/v1/auth/ctrl/GetCloudletManifest", true};
constexpr Operation kGetCloudletResourceUsage{"GetCloudletResourceUsage",
                                              "/api/v1/auth/ctrl/GetCloudletResourceUsage", true};

// The filter for the cloudlets with this key: a default Cloudlet but for its key.
CloudletFilter cloudletFilter(const CloudletKey& key, const std::string& region) {
  CloudletFilter f;
  f.Cloudlet.Key = key;
  f.Region = region;
  return f;
}

// The two single-object reads differ only in their row, record and texts.
template <typename Record>
Result<Record> getCloudletObject(const Client& c, const Context& ctx, const Operation& op, const CloudletKey& key,
                                 const std::string& region, std::string_view what, std::string_view logLine) {
  return internal::guard(op, [&]() -> Result<Record> {
    auto resp = internal::post(c, ctx, op, cloudletFilter(key, region));
    if (!resp) return Unexpected(resp.error());
    // A "not found" answer arrives as a response and not as an error from post(), so it has to be
    // handled before the body is parsed. Wrapping ErrResourceNotFound keeps the cause
    // recognizable, with a text such as "cloudlet manifest org/name in region EU" added.
    if (resp->NotFound()) {
      return Unexpected(Wrapf(ErrResourceNotFound, "{} {}/{} in region {}", what, key.Organization, key.Name, region));
    }
    Record record;
    if (auto err = internal::parseDirectJSONResponse(**resp, record)) {
      return Unexpected(internal::parseFailure(op, err));
    }
    // Reached only after the body has been parsed, so a failed read never logs "retrieved".
    c.logf("{}: retrieved {} for {}/{}", op.Name, logLine, key.Organization, key.Name);
    return record;
  });
}

}  // namespace

Result<std::vector<Cloudlet>> Client::ShowCloudlets(const Context& ctx, const CloudletKey& cloudletKey,
                                                    const std::string& region) const {
  return internal::guard(kShowCloudlets, [&]() -> Result<std::vector<Cloudlet>> {
    auto resp = internal::post(*this, ctx, kShowCloudlets, cloudletFilter(cloudletKey, region));
    if (!resp) return Unexpected(resp.error());
    // A search that matches nothing is a normal result, so callers see an empty list and need no
    // special case for it.
    if (resp->NotFound()) return std::vector<Cloudlet>{};
    std::vector<Cloudlet> cloudlets;
    // The parser fills the list as an output argument and is given the response's record limit. If
    // it fails, the records read so far are dropped and only the error is returned.
    if (auto err = internal::parseStreamingCloudletResponse(**resp, cloudlets, resp->MaxRecords())) {
      return Unexpected(internal::parseFailure(kShowCloudlets, err));
    }
    logf("ShowCloudlets: found {} cloudlets matching criteria", cloudlets.size());
    return cloudlets;
  });
}

Result<CloudletManifest> Client::GetCloudletManifest(const Context& ctx, const CloudletKey& cloudletKey,
                                                     const std::string& region) const {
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
