// Application operations.

#include <string>
#include <utility>
#include <vector>

#include "client/operation.hpp"
#include "tolvane/v2/client.hpp"
#include "tolvane/v2/types.hpp"

namespace tolvane {
inline namespace v2 {

// ---------------------------------------------------------------------------
// Application operations.

namespace {

using internal::Operation;

constexpr Operation kCreateApp{"CreateApp", "/api/v1/auth/ctrl/CreateApp", false, false};
constexpr Operation kShowApp{"ShowApp", "/api/v1/auth/ctrl/ShowApp", true};
constexpr Operation kShowApps{"ShowApps", "/api/v1/auth/ctrl/ShowApp", true};
constexpr Operation kDeleteApp{"DeleteApp", "/api/v1/auth/ctrl/DeleteApp", true, false};

// The filter for the apps with this key: a default App but for its key.
AppFilter appFilter(const AppKey& appKey, const std::string& region) {
  AppFilter f;
  f.App.Key = appKey;
  f.Region = region;
  return f;
}

}  // namespace

Error Client::CreateApp(const Context& ctx, const NewAppInput& input) const {
  return internal::guard(kCreateApp, [&]() -> Error {
    auto resp = internal::post(*this, ctx, kCreateApp, input);
    if (!resp) return resp.error();
    const AppKey& key = input.App.Key;
    logf("CreateApp: {}/{} version {} created successfully", key.Organization, key.Name, key.Version);
    return {};
  });
}

Result<App> Client::ShowApp(const Context& ctx, const AppKey& appKey, const std::string& region) const {
  return internal::guard(kShowApp, [&] {
    auto notFound = [&] {
      return Wrapf(ErrResourceNotFound, "app {}/{} version {} in region {}", appKey.Organization, appKey.Name,
                   appKey.Version, region);
    };
    // The record is decoded where the result keeps it, and the one return of
    // that result lets it be built in place: the App is never moved.
    Result<App> app;
    auto resp = internal::post(*this, ctx, kShowApp, appFilter(appKey, region));
    if (!resp) {
      app = Unexpected(resp.error());
    } else if (resp->NotFound()) {
      app = Unexpected(notFound());
    } else if (auto found = internal::parseFirstRecord(**resp, *app, resp->MaxRecords()); !found) {
      app = Unexpected(internal::parseFailure(kShowApp, found.error()));
    } else if (!*found) {
      app = Unexpected(notFound());
    }
    return app;
  });
}

Result<std::vector<App>> Client::ShowApps(const Context& ctx, const AppKey& appKey, const std::string& region) const {
  return internal::guard(kShowApps, [&]() -> Result<std::vector<App>> {
    auto resp = internal::post(*this, ctx, kShowApps, appFilter(appKey, region));
    if (!resp) return Unexpected(resp.error());
    if (resp->NotFound()) return std::vector<App>{};
    auto apps = internal::decodeRecords<App>(kShowApps, *resp);
    if (!apps) return Unexpected(apps.error());
    logf("ShowApps: found {} apps matching criteria", apps->size());
    return apps;
  });
}

Error Client::DeleteApp(const Context& ctx, const AppKey& appKey, const std::string& region) const {
  return internal::guard(kDeleteApp, [&]() -> Error {
    DeleteAppInput input;
    input.Region = region;
    input.App.Key = appKey;
    // 404 counts as success: the application is gone either way.
    auto resp = internal::post(*this, ctx, kDeleteApp, input);
    if (!resp) return resp.error();
    logf("DeleteApp: {}/{} version {} deleted successfully", appKey.Organization, appKey.Name, appKey.Version);
    return {};
  });
}

}  // namespace v2
}  // namespace tolvane
