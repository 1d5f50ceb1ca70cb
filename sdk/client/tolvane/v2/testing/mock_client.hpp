#pragma once
// A GoogleMock implementation of ClientInterface, for the unit tests of code
// that calls the controller. Installed with the "testing" component:
//   find_package(tolvane CONFIG REQUIRED COMPONENTS testing)   # tolvane::testing
// or pkg-config --cflags --libs tolvane-testing.

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include "tolvane/v2/client_interface.hpp"
#include "tolvane/v2/waiter.hpp"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace tolvane::testing {

// Every operation of ClientInterface, the wait included, as a mock method. A
// call nobody set an expectation for returns a default value: no error, or an
// empty record or list. Expectations on one mock may be set from one thread while others call
// it, as GoogleMock allows.
//
//   tolvane::testing::MockClient mock;
//   EXPECT_CALL(mock, ShowApp(_, _, "EU")).WillOnce(Return(tolvane::App{}));
class MockClient : public tolvane::ClientInterface {
 public:
  MOCK_METHOD(Error, CreateApp, (const Context& ctx, const NewAppInput& input), (const, override));
  MOCK_METHOD(Result<App>, ShowApp, (const Context& ctx, const AppKey& appKey, const std::string& region),
              (const, override));
  MOCK_METHOD(Result<std::vector<App>>, ShowApps,
              (const Context& ctx, const AppKey& appKey, const std::string& region), (const, override));
  MOCK_METHOD(Error, DeleteApp, (const Context& ctx, const AppKey& appKey, const std::string& region),
              (const, override));

  MOCK_METHOD(Error, CreateAppInstance, (const Context& ctx, const NewAppInstanceInput& input), (const, override));
  MOCK_METHOD(Result<AppInstance>, ShowAppInstance,
              (const Context& ctx, const AppInstanceKey& appInstKey, const AppKey& appKey,
               const std::string& region),
              (const, override));
  MOCK_METHOD(Result<std::vector<AppInstance>>, ShowAppInstances,
              (const Context& ctx, const AppInstanceKey& appInstKey, const AppKey& appKey,
               const std::string& region),
              (const, override));
  MOCK_METHOD(Error, RefreshAppInstance,
              (const Context& ctx, const AppInstanceKey& appInstKey, const std::string& region), (const, override));
  MOCK_METHOD(Error, DeleteAppInstance,
              (const Context& ctx, const AppInstanceKey& appInstKey, const std::string& region), (const, override));

  MOCK_METHOD(Result<std::vector<Cloudlet>>, ShowCloudlets,
              (const Context& ctx, const CloudletKey& cloudletKey, const std::string& region), (const, override));
  MOCK_METHOD(Result<CloudletManifest>, GetCloudletManifest,
              (const Context& ctx, const CloudletKey& cloudletKey, const std::string& region), (const, override));
  MOCK_METHOD(Result<CloudletResourceUsage>, GetCloudletResourceUsage,
              (const Context& ctx, const CloudletKey& cloudletKey, const std::string& region), (const, override));

  MOCK_METHOD(Result<AppInstance>, WaitForAppInstance,
              (const Context& ctx, const AppInstanceKey& appInstKey, const AppKey& appKey, const std::string& region,
               const WaitOptions& opts),
              (const, override));
};

}  // namespace tolvane::testing

#endif  // TOLVANE_CXX20
