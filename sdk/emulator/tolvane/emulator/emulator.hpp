#pragma once
// A controller that speaks the controller's HTTP API on a real loopback
// socket, for the demonstration, the library's tests and users' own tests and
// development: its state in memory or in a state file, seeded from a
// manifest, with an admin API under /_emulator/ on the same port:
//
//   tolvane::emulator::EmulatorOptions opts;
//   opts.Tokens = {"test-token"};
//   tolvane::emulator::Emulator emu(opts);
//   if (auto err = emu.Start()) { /* err.Message() */ }
//   auto client = tolvane::NewClient(emu.BaseURL(), ...);
//
// Start() binds (port 0 picks a free port) and serves on its own threads;
// Stop() and the destructor end it promptly, also with requests in flight.
// Nothing here throws.

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/emulator/options.hpp"
#include "tolvane/emulator/records.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/manifest.hpp"

namespace tolvane::emulator {

class EmulatorImpl;  // emulator/impl.hpp

class Emulator {
 public:
  explicit Emulator(EmulatorOptions options = {});
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Binds and starts serving. Fails on a bad option, an unreadable TLS
  // certificate or key, or an address that cannot be bound. Once only.
  [[nodiscard]] Error Start();
  // Stops serving and waits for the server threads; cuts stalls, delays and
  // idle keep-alive connections short. Safe to call more than once.
  void Stop();
  // Stops being ready while it goes on serving: GET /_emulator/ready answers
  // 503 "stopping" from now on, every other request as before, so that a
  // balancer stops sending requests before Stop closes the port.
  void Drain();

  // "http://127.0.0.1:PORT" (or https); valid after Start().
  [[nodiscard]] std::string BaseURL() const;
  [[nodiscard]] int Port() const;

  // ---- test hooks (safe to call while requests are served)

  // Fixes an instance's state, overriding the automatic Creating→Ready
  // progression. False when there is no such instance.
  bool SetInstanceState(const std::string& region, const AppInstanceKey& key, const std::string& state);
  // The state the instance would report now, or nullopt when it is missing.
  [[nodiscard]] std::optional<std::string> InstanceState(const std::string& region, const AppInstanceKey& key) const;
  [[nodiscard]] std::vector<AppKey> AppKeys(const std::string& region) const;
  [[nodiscard]] std::vector<AppInstanceKey> InstanceKeys(const std::string& region) const;
  // Adds or replaces a cloudlet (in seed.Cloudlet.Region).
  void AddCloudlet(CloudletSeed seed);

  // The next CreateAppInst answers 200 with a progress stream whose last
  // envelope reports the failure ("CreateError: " + reason) and creates nothing.
  void FailNextCreateAppInst(std::string reason = "injected failure");
  // The next `times` authenticated requests to `path` get this reply instead
  // of being carried out (the body is sent as it is, as application/json).
  void InjectReply(const std::string& path, int status, std::string body, int times = 1);
  // Ends every token issued by the login, so the next request needs a new login.
  void ExpireLoginTokens();

  // ---- the state and the faults, as the admin API also serves them

  // The whole state as one JSON array of manifest records: the cloudlets
  // (with their manifest and usage), the apps, the instances, each with its
  // region, an instance's "state" as ShowAppInst reports it now. It seeds
  // another emulator as it is.
  [[nodiscard]] std::string State() const;
  // Adds the manifest's records (one whose key is held replaces it), all or
  // none: a ManifestError names every record that cannot be loaded.
  Error Load(const Manifest& manifest);
  // Back to the state it started with; identifiers keep counting.
  Error Reset();
  // Fault injection from now on; a seed restarts the fault generator.
  Error SetFaults(FaultSettings settings, std::optional<uint64_t> seed = std::nullopt);
  void ClearFaults();  // a rate of 0
  [[nodiscard]] FaultSettings CurrentFaults() const;
  // Whether it serves: started and neither draining nor stopping
  // (GET /_emulator/ready).
  [[nodiscard]] bool Ready() const;

  // Requests received per path (all methods and outcomes, faults included).
  [[nodiscard]] int64_t RequestCount(std::string_view path) const;
  [[nodiscard]] std::map<std::string, int64_t> RequestCounts() const;
  [[nodiscard]] FaultStats Faults() const;
  void ResetCounters();

 private:
  std::unique_ptr<EmulatorImpl> impl_;
};

}  // namespace tolvane::emulator

#endif  // TOLVANE_CXX20
