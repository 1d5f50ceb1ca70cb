#pragma once
// The demonstration workflow: thirteen numbered steps in four phases that
// exercise every controller operation of the library, reported on standard
// output (console.hpp).

#include "tolvane/v2/client_interface.hpp"
#include "tolvane/v2/context.hpp"
#include "tolvane/v2/error.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace tolvane::examples {

// The fixed settings of one run; the workflow never changes them.
struct WorkflowConfig {
  std::string Organization;
  std::string Region;
  std::string AppName;
  std::string AppVersion;
  std::string CloudletOrg;
  std::string CloudletName;
  std::string InstanceName;
  std::string FlavorName;
};

// The container image of the demonstration's application.
inline constexpr std::string_view kDemoImagePath = "https://docker.io/library/nginx:latest";
// How often the readiness poller asks, and how long step 5 lets it try.
inline constexpr std::chrono::seconds kPollInterval{10};
inline constexpr std::chrono::minutes kReadyTimeout{5};

// Polls the instance every kPollInterval (the first poll one period after the
// start) through the library's waiter until it is ready, failed or settled in
// a state the waiter does not know (accepted as final), or until timeout has
// passed: then "timeout waiting for instance to be ready after 5m0s". A failed
// poll is reported as a warning line and polling goes on. Waits use ctx's clock.
[[nodiscard]] Result<AppInstance> waitForInstanceReady(const Context& ctx, const ClientInterface& c,
                                                       const AppInstanceKey& instanceKey, const AppKey& appKey,
                                                       const std::string& region, std::chrono::nanoseconds timeout);

// The configuration the program runs with.
[[nodiscard]] WorkflowConfig DemoWorkflowConfig();

// The value of the environment variable key when set and not empty, else
// defaultValue. Values are used unchanged.
[[nodiscard]] std::string getEnvOrDefault(const std::string& key, const std::string& defaultValue);

// Runs the four phases in order on ctx and c. Returns no error once the last
// step has run; otherwise the error of the first mandatory step that failed
// ("failed to create app: ..."), with its cause kept in the chain. Nothing
// created before a failure is cleaned up.
[[nodiscard]] Error runComprehensiveWorkflow(const Context& ctx, const ClientInterface& c, WorkflowConfig config);

// The phases, each printing its banner and its steps. A phase returns the
// error of its failing mandatory step, or none.
[[nodiscard]] Error runApplicationPhase(const Context& ctx, const ClientInterface& c, const WorkflowConfig& config);
[[nodiscard]] Error runInstancePhase(const Context& ctx, const ClientInterface& c, const WorkflowConfig& config);
[[nodiscard]] Error runCloudletPhase(const Context& ctx, const ClientInterface& c, const WorkflowConfig& config);
[[nodiscard]] Error runCleanupPhase(const Context& ctx, const ClientInterface& c, const WorkflowConfig& config);

}  // namespace tolvane::examples
