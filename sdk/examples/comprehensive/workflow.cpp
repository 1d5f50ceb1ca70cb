// The demonstration workflow: its fixed settings, the four phases with their
// steps, and the readiness wait of step 5 with its progress lines.

#include "workflow.hpp"

#include "console.hpp"

#include "tolvane/v2/duration.hpp"
#include "tolvane/v2/value.hpp"
#include "tolvane/v2/waiter.hpp"

#include <cstdlib>
#include <utility>
#include <vector>

namespace tolvane::examples {

// Supplies the settings and the steps of the demonstration and prints its report.
// runComprehensiveWorkflow passes one config through four phases; what links them beyond it is the
// app and the instance they create, use and delete on the controller. The keys are rebuilt from
// the config where they are needed, so creation, queries and deletion name the same resources. An
// error in phase 1, in phase 2 or in a deletion travels up wrapped with the step's name, while
// phase 3 and the final check report trouble as text and go on.
WorkflowConfig DemoWorkflowConfig() {
  return WorkflowConfig{
      .Organization = "kob2",
      .Region = "EU",
      .AppName = "edge-app-demo",
      .AppVersion = "1.0.0",
      .CloudletOrg = "MarveskOP",
      .CloudletName = "Munich",
      .InstanceName = "app-instance-1",
      .FlavorName = "EU.small",
  };
}

std::string getEnvOrDefault(const std::string& key, const std::string& defaultValue) {
  // getenv gives null for an unset name, so the null test must come before the first character is
  // read. The result is copied into a string, because the pointer belongs to the environment.
  const char* value = std::getenv(key.c_str());
  if (value == nullptr || *value == '\0') return defaultValue;
  return value;
}

Error runComprehensiveWorkflow(const Context& ctx, const ClientInterface& c, WorkflowConfig config) {
  // An Error converts to true when it holds a failure, so the first failing phase skips the rest.
  // The order matters: phase 2 creates an instance of the app from phase 1, and phase 4 deletes
  // both.
  if (auto err = runApplicationPhase(ctx, c, config)) return err;
  if (auto err = runInstancePhase(ctx, c, config)) return err;
  if (auto err = runCloudletPhase(ctx, c, config)) return err;
  return runCleanupPhase(ctx, c, config);
}

namespace {

AppKey demoAppKey(const WorkflowConfig& config) {
  return AppKey{.Organization = config.Organization, .Name = config.AppName, .Version = config.AppVersion};
}

AppInstanceKey demoInstanceKey(const WorkflowConfig& config) {
  return AppInstanceKey{.Organization = config.Organization,
                        .Name = config.InstanceName,
                        .CloudletKey = CloudletKey{.Organization = config.CloudletOrg, .Name = config.CloudletName}};
}

NewAppInput demoAppInput(const WorkflowConfig& config) {
  NewAppInput input;
  input.Region = config.Region;
  App& app = input.App;
  app.Key = demoAppKey(config);
  app.Deployment = "kubernetes";
  app.ImageType = "ImageTypeDocker";
  app.ImagePath = std::string(kDemoImagePath);
  app.AllowServerless = true;
  app.DefaultFlavor.Name = config.FlavorName;
  // Each rule covers a single port, since both ends of its range are equal: 80, then 443. Step 2
  // prints the number of rules in the controller's answer, which is 2 when it returns them
  // unchanged.
  app.RequiredOutboundConnections = std::vector<SecurityRule>{
      SecurityRule{.PortRangeMax = 80, .PortRangeMin = 80, .Protocol = "tcp", .RemoteCIDR = "0.0.0.0/0"},
      SecurityRule{.PortRangeMax = 443, .PortRangeMin = 443, .Protocol = "tcp", .RemoteCIDR = "0.0.0.0/0"},
  };
  return input;
}

NewAppInstanceInput demoInstanceInput(const WorkflowConfig& config) {
  NewAppInstanceInput input;
  input.Region = config.Region;
  input.AppInst.Key = demoInstanceKey(config);
  input.AppInst.AppKey = demoAppKey(config);
  input.AppInst.Flavor.Name = config.FlavorName;
  return input;
}

}  // namespace

Result<AppInstance> waitForInstanceReady(const Context& ctx, const ClientInterface& c, const AppInstanceKey& instanceKey,
                                         const AppKey& appKey, const std::string& region,
                                         std::chrono::nanoseconds timeout) {
  // A floating-point count of minutes avoids integer truncation before formatting: five minutes
  // give 5, and 90 seconds would give 1.5, printed as 2.
  const double minutes = std::chrono::duration<double, std::ratio<60>>(timeout).count();
  Printf("   Polling instance state (timeout: {:.0f} minutes)...\n", minutes);
  WaitOptions opts;
  opts.Interval = kPollInterval;
  opts.Timeout = timeout;
  // With this set, a state the classifier does not list, such as Deleting, ends the wait with a
  // result; the stable-state line below exists for that case.
  opts.AcceptUnknownState = true;
  // A poll that failed has no state to show, so its error is printed in place of the state. The
  // lambda captures nothing and can be kept in opts without depending on this function's
  // variables.
  opts.Progress = [](const WaitProgress& p) {
    if (p.PollError) {
      Printf("   ⚠️  Error checking instance state: {}\n", p.PollError);
    } else {
      Printf("   📊 Instance state: {}\n", p.State);
    }
  };
  auto instance = c.WaitForAppInstance(ctx, instanceKey, appKey, region, opts);
  // A failure state is reported through the error alone.
  if (!instance) return instance;
  // The wait has succeeded by now, and classifying the state once more just chooses the wording:
  // RUNNING prints as ready, Failure as stable.
  if (ClassifyInstanceState(instance->State) == InstanceState::kReady) {
    Printf("   ✅ Instance reached ready state: {}\n", instance->State);
  } else {
    Printf("   ✅ Instance reached stable state: {}\n", instance->State);
  }
  return instance;
}

Error runApplicationPhase(const Context& ctx, const ClientInterface& c, const WorkflowConfig& config) {
  PhaseBanner(1, "Application Management");

  StepHeader(1, "Creating application...");
  if (auto err = c.CreateApp(ctx, demoAppInput(config))) return Wrap("failed to create app", err);
  Printf("✅ App created: {}/{} v{}\n", config.Organization, config.AppName, config.AppVersion);

  StepHeader(2, "Querying application details...");
  const AppKey appKey = demoAppKey(config);
  auto appDetails = c.ShowApp(ctx, appKey, config.Region);
  if (!appDetails) return Wrap("failed to show app", appDetails.error());
  Printf("✅ App details retrieved:\n");
  Printf("   • Name: {}/{} v{}\n", appDetails->Key.Organization, appDetails->Key.Name, appDetails->Key.Version);
  Printf("   • Deployment: {}\n", appDetails->Deployment);
  Printf("   • Image: {}\n", appDetails->ImagePath);
  // The rule list may be absent from the answer as well as empty. Both print 0, and the test keeps
  // size() from being called on a missing list.
  Printf("   • Security Rules: {} configured\n",
         appDetails->RequiredOutboundConnections ? appDetails->RequiredOutboundConnections->size() : 0);

  StepHeader(3, "Listing applications in organization...");
  // Name and version stay empty, which leaves the organization as the sole criterion, so apps
  // besides the demonstration's own can be listed.
  const AppKey filter{.Organization = config.Organization};
  auto apps = c.ShowApps(ctx, filter, config.Region);
  if (!apps) return Wrap("failed to list apps", apps.error());
  Printf("✅ Found {} applications in organization '{}'\n", apps->size(), config.Organization);
  for (std::size_t i = 0; i < apps->size(); ++i) {
    const App& app = (*apps)[i];
    Printf("   {}. {} v{} ({})\n", i + 1, app.Key.Name, app.Key.Version, app.Deployment);
  }
  return {};
}

Error runInstancePhase(const Context& ctx, const ClientInterface& c, const WorkflowConfig& config) {
  PhaseBanner(2, "Application Instance Management");

  StepHeader(4, "Creating application instance...");
  if (auto err = c.CreateAppInstance(ctx, demoInstanceInput(config))) return Wrap("failed to create app instance", err);
  Printf("✅ App instance created: {} on cloudlet {}/{}\n", config.InstanceName, config.CloudletOrg,
         config.CloudletName);

  StepHeader(5, "Waiting for application instance to be ready...");
  const AppInstanceKey instanceKey = demoInstanceKey(config);
  // The empty AppKey leaves the instance key to identify the instance. An error here covers a
  // failure state as well as the timeout, and returns before steps 6 and 7.
  auto instanceDetails = waitForInstanceReady(ctx, c, instanceKey, AppKey{}, config.Region, kReadyTimeout);
  if (!instanceDetails) return Wrap("failed to wait for instance ready", instanceDetails.error());
  const AppInstance& inst = *instanceDetails;
  Printf("✅ Instance is ready:\n");
  Printf("   • Name: {}\n", inst.Key.Name);
  Printf("   • App: {}/{} v{}\n", inst.AppKey.Organization, inst.AppKey.Name, inst.AppKey.Version);
  Printf("   • Cloudlet: {}/{}\n", inst.Key.CloudletKey.Organization, inst.Key.CloudletKey.Name);
  Printf("   • Flavor: {}\n", inst.Flavor.Name);
  Printf("   • State: {}\n", inst.State);

  StepHeader(6, "Listing application instances...");
  const AppInstanceKey orgOnly{.Organization = config.Organization};
  auto instances = c.ShowAppInstances(ctx, orgOnly, AppKey{}, config.Region);
  if (!instances) return Wrap("failed to list app instances", instances.error());
  Printf("✅ Found {} application instances in organization '{}'\n", instances->size(), config.Organization);
  for (std::size_t i = 0; i < instances->size(); ++i) {
    const AppInstance& each = (*instances)[i];
    Printf("   {}. {} (state: {}, cloudlet: {})\n", i + 1, each.Key.Name, each.State, each.Key.CloudletKey.Name);
  }

  StepHeader(7, "Refreshing application instance...");
  if (auto err = c.RefreshAppInstance(ctx, instanceKey, config.Region)) {
    return Wrap("failed to refresh app instance", err);
  }
  Printf("✅ Instance refreshed: {}\n", config.InstanceName);
  return {};
}

// Returns no error in any case: the three queries are informative, so a refusal prints a warning
// and phase 4 still gets to delete what phases 1 and 2 created.
Error runCloudletPhase(const Context& ctx, const ClientInterface& c, const WorkflowConfig& config) {
  PhaseBanner(3, "Cloudlet Information");
  const CloudletKey cloudletKey{.Organization = config.CloudletOrg, .Name = config.CloudletName};

  StepHeader(8, "Querying cloudlet information...");
  if (auto cloudlets = c.ShowCloudlets(ctx, cloudletKey, config.Region); !cloudlets) {
    Printf("⚠️  Could not retrieve cloudlet details: {}\n", cloudlets.error());
  } else {
    Printf("✅ Found {} cloudlets matching criteria\n", cloudlets->size());
    for (std::size_t i = 0; i < cloudlets->size(); ++i) {
      const Cloudlet& cl = (*cloudlets)[i];
      Printf("   {}. {}/{} (state: {})\n", i + 1, cl.Key.Organization, cl.Key.Name, cl.State);
      Printf("      Location: lat={:.4f}, lng={:.4f}\n", cl.Location.Latitude, cl.Location.Longitude);
    }
  }

  StepHeader(9, "Attempting to retrieve cloudlet manifest...");
  if (auto manifest = c.GetCloudletManifest(ctx, cloudletKey, config.Region); !manifest) {
    Printf("⚠️  Could not retrieve cloudlet manifest: {}\n", manifest.error());
  } else {
    // std::string holds UTF-8 bytes, so size() is the length in bytes.
    Printf("✅ Cloudlet manifest retrieved ({} bytes)\n", manifest->Manifest.size());
  }

  StepHeader(10, "Attempting to retrieve cloudlet resource usage...");
  if (auto usage = c.GetCloudletResourceUsage(ctx, cloudletKey, config.Region); !usage) {
    Printf("⚠️  Could not retrieve cloudlet usage: {}\n", usage.error());
  } else {
    Printf("✅ Cloudlet resource usage retrieved\n");
    // The map can be missing from an answer that succeeded; the success line then stands alone.
    // Entries are printed in the map's own order, which the tests do not rely on.
    if (usage->Usage) {
      for (const auto& [name, value] : *usage->Usage) Printf("   • {}: {}\n", name, FormatValue(value));
    }
  }
  return {};
}

Error runCleanupPhase(const Context& ctx, const ClientInterface& c, const WorkflowConfig& config) {
  PhaseBanner(4, "Cleanup");

  StepHeader(11, "Cleaning up application instance...");
  // The instance refers to the app, so it is deleted first. If this deletion fails, the function
  // returns and the app stays in place too.
  if (auto err = c.DeleteAppInstance(ctx, demoInstanceKey(config), config.Region)) {
    return Wrap("failed to delete app instance", err);
  }
  Printf("✅ App instance deleted: {}\n", config.InstanceName);

  StepHeader(12, "Cleaning up application...");
  const AppKey appKey = demoAppKey(config);
  if (auto err = c.DeleteApp(ctx, appKey, config.Region)) return Wrap("failed to delete app", err);
  Printf("✅ App deleted: {}/{} v{}\n", config.Organization, config.AppName, config.AppVersion);

  StepHeader(13, "Verifying cleanup...");
  // After a deletion, finding the app is the bad outcome, so a successful call prints the warning.
  // A not-found error confirms the deletion, and another error is quoted but does not fail the
  // run.
  if (auto app = c.ShowApp(ctx, appKey, config.Region); app) {
    Printf("⚠️  App may still exist after deletion\n");
  } else if (IsNotFound(app.error())) {
    Printf("✅ Cleanup verified - app no longer exists\n");
  } else {
    Printf("✅ Cleanup appears successful (verification returned: {})\n", app.error());
  }
  return {};
}

}  // namespace tolvane::examples
