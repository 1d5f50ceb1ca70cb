// Lists the applications of an organization in a region:
//   list_apps ORGANIZATION [REGION]        (REGION: EU)
// The controller and the credentials come from the environment
// (common/example_client.hpp).

#include "common/example_client.hpp"

#include <tolvane/v2/tolvane.hpp>

#include <fmt/format.h>

#include <string>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fmt::print(stderr, "usage: list_apps ORGANIZATION [REGION]\n");
    return 2;
  }
  const std::string organization = argv[1];
  const std::string region = argc > 2 ? argv[2] : "EU";
  auto client = example::clientFromEnvironment("list_apps");
  if (!client) return 2;

  auto apps = client->ShowApps(tolvane::Background(), tolvane::AppKey{.Organization = organization}, region);
  if (!apps) {
    fmt::print(stderr, "list_apps: {}\n", apps.error());
    return 1;
  }
  for (const tolvane::App& app : *apps) {
    fmt::print("{}/{} {} ({})\n", app.Key.Organization, app.Key.Name, app.Key.Version, app.Deployment);
  }
  fmt::print("{} applications in {} ({})\n", apps->size(), organization, region);
  return 0;
}
