// A program built against the installed package: it starts the emulator in
// process, creates an application and an instance through a client with a
// call observer, waits for the instance with the library's waiter, and lists
// the organization's applications.
#include <tolvane/emulator/emulator.hpp>
#include <tolvane/v2/tolvane.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

namespace {

// Counts the calls and attempts it is told about.
class Counter final : public tolvane::CallObserver {
 public:
  void OnAttempt(const tolvane::AttemptInfo&) override { ++attempts; }
  void OnCallEnd(const tolvane::CallEnd&) override { ++calls; }
  std::atomic<int> calls{0}, attempts{0};
};

int fail(const char* what, const tolvane::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
  return 1;
}

}  // namespace

int main() {
  tolvane::emulator::EmulatorOptions options;
  options.AllowAnonymous = true;
  tolvane::emulator::Emulator emulator(options);
  if (auto err = emulator.Start()) return fail("emulator", err);

  auto counter = std::make_shared<Counter>();
  auto client = tolvane::NewClient(emulator.BaseURL(), tolvane::WithObserver(counter));
  const tolvane::Context ctx = tolvane::Background();

  tolvane::NewAppInput app;
  app.Region = "EU";
  app.App.Key = tolvane::AppKey{.Organization = "kob2", .Name = "consumer", .Version = "1"};
  if (auto err = client->CreateApp(ctx, app)) return fail("CreateApp", err);
  tolvane::NewAppInstanceInput inst;
  inst.Region = "EU";
  inst.AppInst.Key = tolvane::AppInstanceKey{
      .Organization = "kob2", .Name = "consumer-1", .CloudletKey = {.Organization = "MarveskOP", .Name = "Munich"}};
  inst.AppInst.AppKey = app.App.Key;
  if (auto err = client->CreateAppInstance(ctx, inst)) return fail("CreateAppInstance", err);

  tolvane::WaitOptions wait;
  wait.Interval = std::chrono::milliseconds(10);
  auto ready = tolvane::WaitForAppInstance(ctx, *client, inst.AppInst.Key, app.App.Key, "EU", wait);
  if (!ready) return fail("WaitForAppInstance", ready.error());

  auto apps = client->ShowApps(ctx, tolvane::AppKey{.Organization = "kob2"}, "EU");
  if (!apps) return fail("ShowApps", apps.error());
  std::printf("consumer: %zu applications, instance %s, %d calls observed in %d attempts\n", apps->size(),
              ready->State.c_str(), counter->calls.load(), counter->attempts.load());
  return apps->size() == 1 && counter->calls >= 4 ? 0 : 1;
}
