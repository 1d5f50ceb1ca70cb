#pragma once
// The emulator's state: applications, instances and cloudlets per region,
// guarded by one lock so that concurrent requests see a consistent view; the
// seed it started from, which a reset returns to; and, when a state file is
// kept, every change written to it before the change is answered.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator/regions.hpp"
#include "tolvane/emulator/records.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/manifest.hpp"

namespace tolvane::emulator {

class StateFile;

// The result of a change: an HTTP status and, for a refusal, its reason.
struct Outcome {
  int Status = 200;
  std::string Message;
  std::vector<ManifestProblem> Problems;  // a refused load's, one per record
};

// One record of a seed or a load. An instance's Record.State, when set, is
// the state it keeps (as SetInstanceState keeps one).
struct SeedRecord {
  enum class Kind { Cloudlet, App, AppInstance };
  Kind Of = Kind::App;
  std::string Region;
  emulator::App App;
  AppInstance Instance;
  CloudletSeed Cloudlet;  // its Cloudlet.Region is Region
  SourcePos Where;        // where it was read, for problems
};

class Store {
 public:
  // A new instance turns Ready after readyAfterPolls polls and readyAfterDelay,
  // unless `states` is set: then poll N reports states[N-1], the last one
  // once the list is used up.
  Store(int readyAfterPolls, std::chrono::nanoseconds readyAfterDelay, std::vector<std::string> states = {});

  Outcome CreateApp(const std::string& region, App app);
  // Apps whose key matches every non-empty key field of the filter.
  [[nodiscard]] std::vector<App> ShowApp(const std::string& region, const App& filter) const;
  Outcome DeleteApp(const std::string& region, const AppKey& key);

  // On success fills `created` with the new instance as stored.
  Outcome CreateAppInst(const std::string& region, AppInstance inst, AppInstance* created);
  // Instances matching the non-empty fields of the filter's instance key and
  // app key, into `found`. Each match counts as one poll for its readiness.
  Outcome ShowAppInst(const std::string& region, const AppInstance& filter, std::vector<AppInstance>* found);
  Outcome RefreshAppInst(const std::string& region, const AppInstance& filter, std::vector<AppInstanceKey>* refreshed);
  Outcome DeleteAppInst(const std::string& region, const AppInstanceKey& key);

  [[nodiscard]] std::vector<Cloudlet> ShowCloudlet(const std::string& region, const Cloudlet& filter) const;
  // The cloudlet with exactly this key.
  [[nodiscard]] std::optional<CloudletSeed> FindCloudlet(const std::string& region, const CloudletKey& key) const;
  void AddCloudlet(CloudletSeed seed);

  // 404 when there is no such instance; on success `updated` is the instance
  // as ShowAppInst reports it now.
  Outcome SetInstanceState(const std::string& region, const AppInstanceKey& key, const std::string& state,
                           AppInstance* updated = nullptr);
  [[nodiscard]] std::optional<std::string> InstanceState(const std::string& region, const AppInstanceKey& key);
  [[nodiscard]] std::vector<AppKey> AppKeys(const std::string& region) const;
  [[nodiscard]] std::vector<AppInstanceKey> InstanceKeys(const std::string& region) const;

  // Everything held, each instance's Record.State as ShowAppInst reports it
  // now (without counting a poll).
  [[nodiscard]] Regions Snapshot();

  // Adds the records (a record whose key is held replaces it), all or none:
  // 400 with a problem per record that cannot be loaded (an instance needs
  // its app and its cloudlet, held or loaded with it).
  Outcome Load(const std::vector<SeedRecord>& records);
  // Starts from the records alone: they are then the seed that Reset
  // returns to.
  Outcome Seed(const std::vector<SeedRecord>& records);
  // Back to the seed; identifiers keep counting.
  Outcome Reset();

  // From now on every change is written to the file before it is answered.
  // With fromFile, the file's state and seed replace the held ones; else the
  // held ones are written to it first.
  Error Keep(StateFile& file, bool fromFile);

 private:
  using Change = std::function<Error(StateFile&)>;

  void advance(StoredInstance& inst, SteadyTime now, bool poll) const;
  [[nodiscard]] AppInstance view(const StoredInstance& inst) const;
  // Whether polls can still change what the instance reports.
  [[nodiscard]] bool settled(const StoredInstance& inst) const;
  // Writes a change to the state file, if one is kept; a failure becomes 500.
  [[nodiscard]] std::optional<Outcome> keep(const Change& change);
  Outcome load(Regions& into, const std::vector<SeedRecord>& records);
  void noteID(const std::string& id);
  // An instance's ingress address, made from its key.
  static std::string ingressURL(const AppInstanceKey& k);
  // Adds a cloudlet to its region, or replaces the one with its key.
  static void putCloudlet(Regions& regions, CloudletSeed seed);

  const int readyAfterPolls_;
  const std::chrono::nanoseconds readyAfterDelay_;
  const std::vector<std::string> states_;
  mutable std::mutex mu_;
  Regions regions_;
  Regions seed_;
  uint64_t nextID_ = 1;
  StateFile* file_ = nullptr;
};

// Now as RFC 3339 text in UTC with nanoseconds, trailing zeros trimmed.
[[nodiscard]] std::string NowRFC3339();

}  // namespace tolvane::emulator
