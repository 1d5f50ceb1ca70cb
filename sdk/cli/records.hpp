#pragma once
// The records a command acts on: each record of the -f file with the key
// and field flags given on top, or one for each key named as an argument,
// and the checks that a key is whole.

#include <vector>

#include "command.hpp"
#include "tolvane/v2/types.hpp"

namespace vexlo {

// The records the command line names: one for each NAME argument, its key
// read from the name and the other flags on top; without a NAME, each record
// of the -f file (a JSON array, JSON lines or YAML documents hold several)
// with the flags on top, or the one record the flags make. A NAME with -f or
// a key flag is a usage error.
[[nodiscard]] std::vector<tolvane::App> AppRecords(const Flags& f);
[[nodiscard]] std::vector<tolvane::AppInstance> InstanceRecords(const Flags& f);
[[nodiscard]] std::vector<tolvane::Cloudlet> CloudletRecords(const Flags& f);

// Refuses the records of a -f file that holds more than one, for a command
// that acts on one record (list, wait, the cloudlet commands).
void NeedOneRecord(std::size_t records, const Flags& f);

void NeedAppKey(const tolvane::AppKey& k);
void NeedInstanceKey(const tolvane::AppInstanceKey& k);
void NeedCloudletKey(const tolvane::CloudletKey& k);

}  // namespace vexlo
