#pragma once
// The abstract form of the controller operations: what code that calls the
// controller can depend on, so that its unit tests can put a mock in place
// of a Client (tolvane/v2/testing/mock_client.hpp).

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include "tolvane/v2/context.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/types.hpp"

#include <string>
#include <vector>

namespace tolvane {
inline namespace v2 {

struct WaitOptions;  // tolvane/v2/waiter.hpp

// The controller operations, as Client implements them.
//
// Write code that calls the controller against this interface and pass it a
// Client in production and a tolvane::testing::MockClient in unit tests. Each
// of the twelve operations behaves as the Client method of the same name
// documents; an implementation must allow calls from many threads at once.
class ClientInterface {
 public:
  virtual ~ClientInterface();

  // Creates an application.
  [[nodiscard]] virtual Error CreateApp(const Context& ctx, const NewAppInput& input) const = 0;
  // The first application matching appKey; ErrResourceNotFound in the chain when there is none.
  [[nodiscard]] virtual Result<App> ShowApp(const Context& ctx, const AppKey& appKey,
                                            const std::string& region) const = 0;
  // Every application matching appKey (empty fields match anything).
  [[nodiscard]] virtual Result<std::vector<App>> ShowApps(const Context& ctx, const AppKey& appKey,
                                                          const std::string& region) const = 0;
  // Deletes an application; one that does not exist counts as deleted.
  [[nodiscard]] virtual Error DeleteApp(const Context& ctx, const AppKey& appKey, const std::string& region) const = 0;

  // Creates an application instance.
  [[nodiscard]] virtual Error CreateAppInstance(const Context& ctx, const NewAppInstanceInput& input) const = 0;
  // The first instance matching the keys; ErrResourceNotFound in the chain when there is none.
  [[nodiscard]] virtual Result<AppInstance> ShowAppInstance(const Context& ctx, const AppInstanceKey& appInstKey,
                                                            const AppKey& appKey,
                                                            const std::string& region) const = 0;
  // Every instance matching the keys (empty fields match anything).
  [[nodiscard]] virtual Result<std::vector<AppInstance>> ShowAppInstances(const Context& ctx,
                                                                          const AppInstanceKey& appInstKey,
                                                                          const AppKey& appKey,
                                                                          const std::string& region) const = 0;
  // Asks the controller to refresh an instance.
  [[nodiscard]] virtual Error RefreshAppInstance(const Context& ctx, const AppInstanceKey& appInstKey,
                                                 const std::string& region) const = 0;
  // Deletes an instance; one that does not exist counts as deleted.
  [[nodiscard]] virtual Error DeleteAppInstance(const Context& ctx, const AppInstanceKey& appInstKey,
                                                const std::string& region) const = 0;

  // Every cloudlet matching cloudletKey.
  [[nodiscard]] virtual Result<std::vector<Cloudlet>> ShowCloudlets(const Context& ctx,
                                                                    const CloudletKey& cloudletKey,
                                                                    const std::string& region) const = 0;
  // The manifest of a cloudlet.
  [[nodiscard]] virtual Result<CloudletManifest> GetCloudletManifest(const Context& ctx,
                                                                     const CloudletKey& cloudletKey,
                                                                     const std::string& region) const = 0;
  // The resource usage of a cloudlet.
  [[nodiscard]] virtual Result<CloudletResourceUsage> GetCloudletResourceUsage(const Context& ctx,
                                                                               const CloudletKey& cloudletKey,
                                                                               const std::string& region) const = 0;

  // Waits until the instance is ready, as the free WaitForAppInstance
  // (tolvane/v2/waiter.hpp) does on this interface, which is what this
  // implementation does. Code that waits through this method can have the
  // whole wait mocked; include waiter.hpp to make the options.
  [[nodiscard]] virtual Result<AppInstance> WaitForAppInstance(const Context& ctx, const AppInstanceKey& appInstKey,
                                                               const AppKey& appKey, const std::string& region,
                                                               const WaitOptions& opts) const;

 protected:
  ClientInterface() = default;
  ClientInterface(const ClientInterface&) = default;
  ClientInterface& operator=(const ClientInterface&) = default;
  ClientInterface(ClientInterface&&) = default;
  ClientInterface& operator=(ClientInterface&&) = default;
};

}  // namespace v2
}  // namespace tolvane

#endif  // TOLVANE_CXX20
