#pragma once
// The emulator's state as the store holds it and the state file keeps it:
// per region, the apps, the instances with their progress towards Ready, and
// the cloudlets.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tolvane/emulator/records.hpp"

namespace tolvane::emulator {

using SteadyTime = std::chrono::steady_clock::time_point;

// An instance as held: its record and how far it has come towards Ready.
struct StoredInstance {
  AppInstance Record;
  SteadyTime Created;
  int Polls = 0;
  bool Ready = false;
  std::optional<std::string> FixedState;  // set by the test hook, the admin API or a seed
};

struct Region {
  std::vector<App> Apps;  // in creation order
  std::vector<StoredInstance> Instances;
  std::vector<CloudletSeed> Cloudlets;
};
using Regions = std::map<std::string, Region>;

}  // namespace tolvane::emulator
