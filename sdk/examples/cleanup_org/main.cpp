// Deletes what an organization left behind in a region: every application
// instance first, then every application.
//   cleanup_org ORGANIZATION [REGION]      (REGION: EU)
// A deletion that fails is reported and the others still run; the exit
// status is then 1. The controller and the credentials come from the
// environment (common/example_client.hpp).

#include "common/example_client.hpp"

#include <tolvane/v2/tolvane.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || argv[1][0] == '\0') {
    // An empty organization would match every organization's resources.
    fmt::print(stderr, "usage: cleanup_org ORGANIZATION [REGION]  (ORGANIZATION must not be empty)\n");
    return 2;
  }
  const std::string organization = argv[1];
  const std::string region = argc > 2 ? argv[2] : "EU";
  auto client = example::clientFromEnvironment("cleanup_org");
  if (!client) return 2;
  const tolvane::Context ctx = tolvane::Background();
  int failures = 0;
  std::size_t deletedInstances = 0, deletedApps = 0;

  auto instances = client->ShowAppInstances(ctx, tolvane::AppInstanceKey{.Organization = organization},
                                            tolvane::AppKey{}, region);
  if (!instances) {
    fmt::print(stderr, "cleanup_org: {}\n", instances.error());
    return 1;
  }
  for (const tolvane::AppInstance& inst : *instances) {
    const tolvane::AppInstanceKey& key = inst.Key;
    if (auto err = client->DeleteAppInstance(ctx, key, region)) {
      fmt::print(stderr, "cleanup_org: {}\n", err);
      ++failures;
      continue;
    }
    fmt::print("deleted instance {} on {}/{}\n", key.Name, key.CloudletKey.Organization, key.CloudletKey.Name);
    ++deletedInstances;
  }

  auto apps = client->ShowApps(ctx, tolvane::AppKey{.Organization = organization}, region);
  if (!apps) {
    fmt::print(stderr, "cleanup_org: {}\n", apps.error());
    return 1;
  }
  for (const tolvane::App& app : *apps) {
    if (auto err = client->DeleteApp(ctx, app.Key, region)) {
      fmt::print(stderr, "cleanup_org: {}\n", err);
      ++failures;
      continue;
    }
    fmt::print("deleted app {}/{} {}\n", app.Key.Organization, app.Key.Name, app.Key.Version);
    ++deletedApps;
  }
  fmt::print("{} instances and {} applications of {} deleted in {}\n", deletedInstances, deletedApps, organization,
             region);
  return failures == 0 ? 0 : 1;
}
