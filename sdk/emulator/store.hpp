#pragma once
// The emulator's in-memory state: applications, instances and cloudlets per
// region, guarded by one lock so that concurrent requests see a consistent
// view.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator/records.hpp"

namespace tolvane::emulator {

// The result of a change: an HTTP status and, for a refusal, its reason.
struct Outcome {
  int Status = 200;
  std::string Message;
};

class Store {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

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
  // app key. Each match counts as one poll for its readiness.
  [[nodiscard]] std::vector<AppInstance> ShowAppInst(const std::string& region, const AppInstance& filter);
  Outcome RefreshAppInst(const std::string& region, const AppInstance& filter, std::vector<AppInstanceKey>* refreshed);
  Outcome DeleteAppInst(const std::string& region, const AppInstanceKey& key);

  [[nodiscard]] std::vector<Cloudlet> ShowCloudlet(const std::string& region, const Cloudlet& filter) const;
  // The cloudlet with exactly this key.
  [[nodiscard]] std::optional<CloudletSeed> FindCloudlet(const std::string& region, const CloudletKey& key) const;
  void AddCloudlet(CloudletSeed seed);

  bool SetInstanceState(const std::string& region, const AppInstanceKey& key, const std::string& state);
  [[nodiscard]] std::optional<std::string> InstanceState(const std::string& region, const AppInstanceKey& key);
  [[nodiscard]] std::vector<AppKey> AppKeys(const std::string& region) const;
  [[nodiscard]] std::vector<AppInstanceKey> InstanceKeys(const std::string& region) const;
  [[nodiscard]] std::vector<std::string> Regions() const;

 private:
  struct Instance {
    AppInstance Record;
    SteadyTime Created;
    int Polls = 0;
    bool Ready = false;
    std::optional<std::string> FixedState;  // set by the test hook
  };
  struct Region {
    std::vector<App> Apps;  // in creation order
    std::vector<Instance> Instances;
    std::vector<CloudletSeed> Cloudlets;
  };

  void advance(Instance& inst, SteadyTime now, bool poll) const;
  [[nodiscard]] AppInstance view(const Instance& inst) const;

  const int readyAfterPolls_;
  const std::chrono::nanoseconds readyAfterDelay_;
  const std::vector<std::string> states_;
  mutable std::mutex mu_;
  std::map<std::string, Region> regions_;
  uint64_t nextID_ = 1;
};

// Now as RFC 3339 text in UTC with nanoseconds, trailing zeros trimmed.
[[nodiscard]] std::string NowRFC3339();

}  // namespace tolvane::emulator
