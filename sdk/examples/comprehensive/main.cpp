// The demonstration program: reads the controller's address and credentials
// from the environment, builds one Client and runs the workflow against it.

#include "console.hpp"
#include "workflow.hpp"

#include "tolvane/v2/tolvane.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace {

// Picks the login method from the environment, builds one client for the controller and hands it
// to runComprehensiveWorkflow. A token selects bearer authentication; otherwise a user name
// together with a password is needed. An error from the workflow goes to Fatal with its message,
// and a run without one prints a summary and returns 0.
constexpr const char* kDefaultBaseURL = "https://controller.vexlo.example";

// The HTTP settings of the controller calls: a 30-second bound per attempt.
std::shared_ptr<tolvane::HTTPClient> newHTTPClient() {
  auto httpClient = std::make_shared<tolvane::HTTPClient>();
  httpClient->Timeout = std::chrono::seconds(30);
  return httpClient;
}

}  // namespace

int main() {
  using namespace tolvane;
  using namespace tolvane::examples;

  const std::string baseURL = getEnvOrDefault("VEXLO_BASE_URL", kDefaultBaseURL);
  // An empty variable counts as unset, so an exported but empty VEXLO_TOKEN still lets the user
  // name and password be used.
  const std::string token = getEnvOrDefault("VEXLO_TOKEN", "");
  const std::string username = getEnvOrDefault("VEXLO_USERNAME", "");
  const std::string password = getEnvOrDefault("VEXLO_PASSWORD", "");

  const auto logger = DefaultLogger();
  std::shared_ptr<Client> client;
  // A token wins over user name and password.
  if (!token.empty()) {
    Println("🔐 Using Bearer token authentication");
    client = NewClient(baseURL, WithHTTPClient(newHTTPClient()), WithAuthProvider(NewStaticTokenProvider(token)),
                       WithLogger(logger));
  } else if (!username.empty() && !password.empty()) {
    Println("🔐 Using username/password authentication");
    client = NewClientWithCredentials(baseURL, username, password, WithHTTPClient(newHTTPClient()), WithLogger(logger));
  } else {
    // One of the two credentials alone also lands here. The client is still null on this path, so
    // the code below relies on Fatal not returning.
    logger->Fatal("Authentication required: Set either VEXLO_TOKEN or both VEXLO_USERNAME and VEXLO_PASSWORD");
  }

  const WorkflowConfig config = DemoWorkflowConfig();

  Write("🚀 Starting comprehensive Vexlo workflow demonstration\n");
  Printf("Organization: {}, Region: {}\n\n", config.Organization, config.Region);

  if (auto err = runComprehensiveWorkflow(Background(), *client, config)) {
    logger->Fatal("Workflow failed: " + err.Message());
  }

  Println("\n✅ Comprehensive Vexlo SDK workflow completed successfully!");
  // Fixed text, not gathered from the run: steps 8 to 10 may have ended in warnings by the time it
  // is printed.
  Println("\n📊 Summary:");
  Println("   • Created and managed applications");
  Println("   • Deployed and managed application instances");
  Println("   • Queried cloudlet information");
  Println("   • Demonstrated complete lifecycle management");
  return 0;
}
