// A program built against the installed package: it starts the emulator in
// process and lists the applications of an organization through the client.
#include <tolvane/emulator/emulator.hpp>
#include <tolvane/v2/tolvane.hpp>

#include <cstdio>

int main() {
  tolvane::emulator::EmulatorOptions options;
  options.AllowAnonymous = true;
  tolvane::emulator::Emulator emulator(options);
  if (auto err = emulator.Start()) {
    std::fprintf(stderr, "emulator: %s\n", err.Message().c_str());
    return 1;
  }
  auto client = tolvane::NewClient(emulator.BaseURL());
  auto apps = client->ShowApps(tolvane::Background(), tolvane::AppKey{.Organization = "kob2"}, "EU");
  if (!apps) {
    std::fprintf(stderr, "ShowApps: %s\n", apps.error().Message().c_str());
    return 1;
  }
  std::printf("consumer: %zu applications\n", apps->size());
  return 0;
}
