// Application instance operations.

#include <string>
#include <utility>

#include "client/operation.hpp"
#include "tolvane/v2/client.hpp"
#include "tolvane/v2/types.hpp"

namespace tolvane {
inline namespace v2 {

// ---------------------------------------------------------------------------
// Application instance operations.

namespace {

using internal::Operation;

// Its reply is read whole: the controller may report a failure at the end of
// a long progress stream.
constexpr Operation kCreateAppInstance{"CreateAppInstance", "/api/v1/auth/ctrl/CreateAppInst", false};
constexpr Operation kShowAppInstance{"ShowAppInstance", "/api/v1/auth/ctrl/ShowAppInst", true};
constexpr Operation kShowAppInstances{"ShowAppInstances", "/api/v1/auth/ctrl/ShowAppInst", true};
constexpr Operation kRefreshAppInstance{"RefreshAppInstance", "/api/v1/auth/ctrl/RefreshAppInst", false, false};
constexpr Operation kDeleteAppInstance{"DeleteAppInstance", "/api/v1/auth/ctrl/DeleteAppInst", true, false};

// The filter for the instances with these keys: a default AppInstance but for
// its own key and its app's.
AppInstanceFilter instanceFilter(const AppInstanceKey& key, const AppKey& appKey, const std::string& region) {
  AppInstanceFilter f;
  f.AppInstance.Key = key;
  f.AppInstance.AppKey = appKey;
  f.Region = region;
  return f;
}

}  // namespace

Error Client::CreateAppInstance(const Context& ctx, const NewAppInstanceInput& input) const {
  return internal::guard(kCreateAppInstance, [&]() -> Error {
    auto resp = internal::post(*this, ctx, kCreateAppInstance, input);
    if (!resp) return resp.error();
    // The reply is decoded only for the failures the controller reports in it.
    if (auto records = internal::decodeRecords<AppInstance>(kCreateAppInstance, *resp); !records) {
      return records.error();
    }
    const AppInstanceKey& key = input.AppInst.Key;
    logf("CreateAppInstance: {}/{} created successfully", key.Organization, key.Name);
    return {};
  });
}

Result<AppInstance> Client::ShowAppInstance(const Context& ctx, const AppInstanceKey& appInstKey, const AppKey& appKey,
                                            const std::string& region) const {
  return internal::guard(kShowAppInstance, [&]() -> Result<AppInstance> {
    auto resp = internal::post(*this, ctx, kShowAppInstance, instanceFilter(appInstKey, appKey, region));
    if (!resp) return Unexpected(resp.error());
    if (resp->NotFound()) {
      return Unexpected(Wrapf(ErrResourceNotFound, "app instance {}/{}", appInstKey.Organization, appInstKey.Name));
    }
    auto instances = internal::decodeRecords<AppInstance>(kShowAppInstance, *resp);
    if (!instances) return Unexpected(instances.error());
    if (instances->empty()) {
      return Unexpected(Wrapf(ErrResourceNotFound, "app instance {}/{} in region {}", appInstKey.Organization,
                              appInstKey.Name, region));
    }
    return std::move(instances->front());
  });
}

Result<std::vector<AppInstance>> Client::ShowAppInstances(const Context& ctx, const AppInstanceKey& appInstKey,
                                                          const AppKey& appKey, const std::string& region) const {
  return internal::guard(kShowAppInstances, [&]() -> Result<std::vector<AppInstance>> {
    auto resp = internal::post(*this, ctx, kShowAppInstances, instanceFilter(appInstKey, appKey, region));
    if (!resp) return Unexpected(resp.error());
    if (resp->NotFound()) return std::vector<AppInstance>{};
    auto instances = internal::decodeRecords<AppInstance>(kShowAppInstances, *resp);
    if (!instances) return Unexpected(instances.error());
    logf("ShowAppInstances: found {} app instances matching criteria", instances->size());
    return instances;
  });
}

Error Client::RefreshAppInstance(const Context& ctx, const AppInstanceKey& appInstKey,
                                 const std::string& region) const {
  return internal::guard(kRefreshAppInstance, [&]() -> Error {
    auto resp = internal::post(*this, ctx, kRefreshAppInstance, instanceFilter(appInstKey, AppKey{}, region));
    if (!resp) return resp.error();
    logf("RefreshAppInstance: {}/{} refreshed successfully", appInstKey.Organization, appInstKey.Name);
    return {};
  });
}

Error Client::DeleteAppInstance(const Context& ctx, const AppInstanceKey& appInstKey, const std::string& region) const {
  return internal::guard(kDeleteAppInstance, [&]() -> Error {
    DeleteAppInstanceInput input;
    input.Region = region;
    input.AppInst.Key = appInstKey;
    // 404 counts as success: the instance is gone either way.
    auto resp = internal::post(*this, ctx, kDeleteAppInstance, input);
    if (!resp) return resp.error();
    logf("DeleteAppInstance: {}/{} deleted successfully", appInstKey.Organization, appInstKey.Name);
    return {};
  });
}

}  // namespace v2
}  // namespace tolvane
