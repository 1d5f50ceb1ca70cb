// The one operation of ClientInterface with an implementation of its own: the wait.

#include "tolvane/v2/client_interface.hpp"

#include "tolvane/v2/waiter.hpp"

namespace tolvane {
inline namespace v2 {

Result<AppInstance> ClientInterface::WaitForAppInstance(const Context& ctx, const AppInstanceKey& appInstKey,
                                                        const AppKey& appKey, const std::string& region,
                                                        const WaitOptions& opts) const {
  return tolvane::WaitForAppInstance(ctx, *this, appInstKey, appKey, region, opts);
}

}  // namespace v2
}  // namespace tolvane
