// Creates an application and an instance of it on a cloudlet, then waits
// until the instance is ready:
//   create_and_wait ORGANIZATION APP CLOUDLET_ORGANIZATION CLOUDLET [FLAVOR]
// The application is APP version 1.0.0 (an nginx container on Kubernetes),
// the instance APP-1 with FLAVOR (EU.small). VEXLO_REGION sets the region
// (EU), VEXLO_POLL_INTERVAL the seconds between polls (10). The controller
// and the credentials come from the environment (common/example_client.hpp).

#include "common/example_client.hpp"

#include <tolvane/v2/tolvane.hpp>
#include <tolvane/v2/waiter.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    fmt::print(stderr, "usage: create_and_wait ORGANIZATION APP CLOUDLET_ORGANIZATION CLOUDLET [FLAVOR]\n");
    return 2;
  }
  const std::string region = example::env("VEXLO_REGION").empty() ? "EU" : example::env("VEXLO_REGION");
  const std::string flavor = argc > 5 ? argv[5] : "EU.small";
  auto client = example::clientFromEnvironment("create_and_wait");
  if (!client) return 2;
  const tolvane::Context ctx = tolvane::Background();

  tolvane::NewAppInput app;
  app.Region = region;
  app.App.Key = tolvane::AppKey{.Organization = argv[1], .Name = argv[2], .Version = "1.0.0"};
  app.App.Deployment = "kubernetes";
  app.App.ImageType = "ImageTypeDocker";
  app.App.ImagePath = "https://docker.io/library/nginx:latest";
  app.App.DefaultFlavor.Name = flavor;
  if (auto err = client->CreateApp(ctx, app)) {
    fmt::print(stderr, "create_and_wait: {}\n", err);
    return 1;
  }
  fmt::print("created app {}/{} {}\n", app.App.Key.Organization, app.App.Key.Name, app.App.Key.Version);

  tolvane::NewAppInstanceInput instance;
  instance.Region = region;
  instance.AppInst.Key = tolvane::AppInstanceKey{
      .Organization = argv[1],
      .Name = std::string(argv[2]) + "-1",
      .CloudletKey = tolvane::CloudletKey{.Organization = argv[3], .Name = argv[4]}};
  instance.AppInst.AppKey = app.App.Key;
  instance.AppInst.Flavor.Name = flavor;
  if (auto err = client->CreateAppInstance(ctx, instance)) {
    fmt::print(stderr, "create_and_wait: {}\n", err);
    return 1;
  }
  const tolvane::AppInstanceKey& key = instance.AppInst.Key;
  fmt::print("created instance {} on {}/{}\n", key.Name, key.CloudletKey.Organization, key.CloudletKey.Name);

  tolvane::WaitOptions wait;
  if (const std::string interval = example::env("VEXLO_POLL_INTERVAL"); !interval.empty()) {
    wait.Interval = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::strtod(interval.c_str(), nullptr)));
    if (wait.Interval <= std::chrono::nanoseconds::zero()) {
      fmt::print(stderr, "create_and_wait: VEXLO_POLL_INTERVAL must be a positive number of seconds\n");
      return 2;
    }
  }
  wait.Progress = [](const tolvane::WaitProgress& p) {
    if (p.PollError) {
      fmt::print("poll {}: {}\n", p.Poll, p.PollError);
    } else {
      fmt::print("poll {}: {} ({})\n", p.Poll, p.State, tolvane::InstanceStateName(p.Class));
    }
  };
  auto ready = client->WaitForAppInstance(ctx, key, app.App.Key, region, wait);
  if (!ready) {
    fmt::print(stderr, "create_and_wait: {}\n", ready.error());
    return 1;
  }
  fmt::print("instance {} is {}\n", ready->Key.Name, ready->State);
  return 0;
}
