#pragma once
// The records a command acts on: the -f file's record with the key and field
// flags given on top, or one for each key named as an argument, and the
// checks that a key is whole.

#include <vector>

#include "command.hpp"
#include "tolvane/v2/types.hpp"

namespace vexlo {

[[nodiscard]] tolvane::App AppRecord(const Flags& f);
[[nodiscard]] tolvane::AppInstance InstanceRecord(const Flags& f);
[[nodiscard]] tolvane::Cloudlet CloudletRecord(const Flags& f);

// The records the command line names: one for each NAME argument, its key
// read from the name and the other flags on top; without a NAME, the one
// record above. A NAME with -f or a key flag is a usage error.
[[nodiscard]] std::vector<tolvane::App> AppRecords(const Flags& f);
[[nodiscard]] std::vector<tolvane::AppInstance> InstanceRecords(const Flags& f);
[[nodiscard]] std::vector<tolvane::Cloudlet> CloudletRecords(const Flags& f);

void NeedAppKey(const tolvane::AppKey& k);
void NeedInstanceKey(const tolvane::AppInstanceKey& k);
void NeedCloudletKey(const tolvane::CloudletKey& k);

}  // namespace vexlo
