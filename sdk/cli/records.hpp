#pragma once
// The records a command acts on: the -f file's records (several for create)
// with the key and field flags given on top of each, and the checks that
// their keys are whole.

#include <string>
#include <vector>

#include "command.hpp"
#include "tolvane/v2/types.hpp"

namespace vexlo {

// A record and the region its -f record names; empty: the command's region.
template <typename T>
struct Given {
  T Record;
  std::string Region;
};

// Every record of the -f file (only create takes more than one), or the one
// record the flags make without -f.
[[nodiscard]] std::vector<Given<tolvane::App>> AppRecords(const Flags& f, bool several);
[[nodiscard]] std::vector<Given<tolvane::AppInstance>> InstanceRecords(const Flags& f, bool several);
[[nodiscard]] tolvane::Cloudlet CloudletRecord(const Flags& f);

// The region of a record: its own, else the command's.
template <typename T>
[[nodiscard]] const std::string& RegionOf(const Given<T>& g, const std::string& region) {
  return g.Region.empty() ? region : g.Region;
}
// Whether every record names its region, so the command needs none.
template <typename T>
[[nodiscard]] bool AllNameRegions(const std::vector<Given<T>>& records) {
  for (const auto& r : records) {
    if (r.Region.empty()) return false;
  }
  return true;
}

void NeedAppKey(const tolvane::AppKey& k);
void NeedInstanceKey(const tolvane::AppInstanceKey& k);
void NeedCloudletKey(const tolvane::CloudletKey& k);

}  // namespace vexlo
