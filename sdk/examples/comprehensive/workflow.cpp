#include "workflow.hpp"

#include "console.hpp"

#include <cstdlib>

namespace tolvane::examples {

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
  const char* value = std::getenv(key.c_str());
  if (value == nullptr || *value == '\0') return defaultValue;
  return value;
}

Error runComprehensiveWorkflow(const Context& ctx, const Client& c, WorkflowConfig config) {
  if (auto err = runApplicationPhase(ctx, c, config)) return err;
  if (auto err = runInstancePhase(ctx, c, config)) return err;
  if (auto err = runCloudletPhase(ctx, c, config)) return err;
  return runCleanupPhase(ctx, c, config);
}

// TODO(phases): steps 1 to 3.
Error runApplicationPhase(const Context& /*ctx*/, const Client& /*c*/, const WorkflowConfig& /*config*/) {
  PhaseBanner(1, "Application Management");
  return {};
}

// TODO(phases): steps 4 to 7 and the readiness poller.
Error runInstancePhase(const Context& /*ctx*/, const Client& /*c*/, const WorkflowConfig& /*config*/) {
  PhaseBanner(2, "Application Instance Management");
  return {};
}

// TODO(phases): steps 8 to 10; their failures only warn.
Error runCloudletPhase(const Context& /*ctx*/, const Client& /*c*/, const WorkflowConfig& /*config*/) {
  PhaseBanner(3, "Cloudlet Information");
  return {};
}

// TODO(phases): steps 11 to 13.
Error runCleanupPhase(const Context& /*ctx*/, const Client& /*c*/, const WorkflowConfig& /*config*/) {
  PhaseBanner(4, "Cleanup");
  return {};
}

}  // namespace tolvane::examples
