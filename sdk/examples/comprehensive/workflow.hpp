#pragma once
// The demonstration workflow: thirteen numbered steps in four phases that
// exercise every controller operation of the library, reported on standard
// output (console.hpp).

#include "tolvane/v2/client.hpp"
#include "tolvane/v2/context.hpp"
#include "tolvane/v2/error.hpp"

#include <string>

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

// The configuration the program runs with.
[[nodiscard]] WorkflowConfig DemoWorkflowConfig();

// The value of the environment variable key when set and not empty, else
// defaultValue. Values are used unchanged.
[[nodiscard]] std::string getEnvOrDefault(const std::string& key, const std::string& defaultValue);

// Runs the four phases in order on ctx and c. Returns no error once the last
// step has run; otherwise the error of the first mandatory step that failed
// ("failed to create app: ..."), with its cause kept in the chain. Nothing
// created before a failure is cleaned up.
[[nodiscard]] Error runComprehensiveWorkflow(const Context& ctx, const Client& c, WorkflowConfig config);

// The phases, each printing its banner and its steps. A phase returns the
// error of its failing mandatory step, or none.
[[nodiscard]] Error runApplicationPhase(const Context& ctx, const Client& c, const WorkflowConfig& config);
[[nodiscard]] Error runInstancePhase(const Context& ctx, const Client& c, const WorkflowConfig& config);
[[nodiscard]] Error runCloudletPhase(const Context& ctx, const Client& c, const WorkflowConfig& config);
[[nodiscard]] Error runCleanupPhase(const Context& ctx, const Client& c, const WorkflowConfig& config);

}  // namespace tolvane::examples
