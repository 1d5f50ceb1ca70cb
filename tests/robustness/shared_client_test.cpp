// One Client shared by 16 threads against the emulator: the login provider's
// token cache (also while another thread drops the token), the logger and
// the operations all used at once. Meant for the ThreadSanitizer build too.

#include "tolvane/emulator/emulator.hpp"
#include "testing/capture.hpp"
#include "testing/matchers.hpp"
#include "tolvane/v2/tolvane.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fmt/format.h>
#include <string>
#include <thread>
#include <vector>

namespace tolvane {
namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 6;

TEST(SharedClient, SixteenThreadsShareOneClient) {
  emulator::EmulatorOptions opts;
  opts.Username = "hammer";
  opts.Password = "hammer-password";
  emulator::Emulator emu(opts);
  ASSERT_FALSE(emu.Start());

  auto logger = std::make_shared<testing::CaptureLogger>();
  auto provider = NewUsernamePasswordProvider(emu.BaseURL(), opts.Username, opts.Password);
  RetryOptions retry;
  retry.InitialDelay = std::chrono::milliseconds(5);
  const auto client = NewClient(emu.BaseURL(), WithAuthProvider(provider), WithLogger(logger), WithRetryOptions(retry));
  const Context ctx = Background();
  const CloudletKey munich{.Organization = "MarveskOP", .Name = "Munich"};

  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  auto fail = [&](std::string_view what, const Error& err) {
    ++failures;
    ADD_FAILURE() << what << ": " << err.Message();
  };
  // Drops the cached token now and then, so logins race with readers of the cache.
  std::thread invalidator([&] {
    while (!done) {
      provider->InvalidateToken();
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        const AppKey app{.Organization = "hammer", .Name = fmt::format("app-{}-{}", w, r), .Version = "1"};
        NewAppInput in;
        in.Region = "EU";
        in.App.Key = app;
        in.App.ImagePath = "img";
        in.App.Deployment = "kubernetes";
        if (auto err = client->CreateApp(ctx, in)) fail("CreateApp", err);
        if (auto got = client->ShowApp(ctx, app, "EU"); !got) fail("ShowApp", got.error());
        NewAppInstanceInput inst;
        inst.Region = "EU";
        inst.AppInst.Key = AppInstanceKey{.Organization = "hammer", .Name = app.Name, .CloudletKey = munich};
        inst.AppInst.AppKey = app;
        if (auto err = client->CreateAppInstance(ctx, inst)) fail("CreateAppInstance", err);
        if (auto got = client->ShowAppInstances(ctx, AppInstanceKey{.Organization = "hammer"}, AppKey{}, "EU"); !got) {
          fail("ShowAppInstances", got.error());
        }
        if (auto got = client->ShowCloudlets(ctx, CloudletKey{.Organization = "MarveskOP"}, "EU"); !got) {
          fail("ShowCloudlets", got.error());
        }
        if (auto got = client->GetCloudletResourceUsage(ctx, munich, "EU"); !got) fail("usage", got.error());
        if (auto err = client->DeleteAppInstance(ctx, inst.AppInst.Key, "EU")) fail("DeleteAppInstance", err);
        if (auto err = client->DeleteApp(ctx, app, "EU")) fail("DeleteApp", err);
      }
    });
  }
  for (auto& t : workers) t.join();
  done = true;
  invalidator.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(emu.AppKeys("EU").empty());
  EXPECT_GE(emu.RequestCount("/api/v1/login"), 1);
  // Every success line arrived whole.
  EXPECT_EQ(logger->Count("created successfully"), static_cast<std::size_t>(2 * kThreads * kRounds));
  EXPECT_EQ(logger->Count("deleted successfully"), static_cast<std::size_t>(2 * kThreads * kRounds));
}

}  // namespace
}  // namespace tolvane
