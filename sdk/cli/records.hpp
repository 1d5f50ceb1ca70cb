#pragma once
// The record a command acts on: the -f file's record with the key and field
// flags given on top, and the checks that its key is whole.

#include "command.hpp"
#include "tolvane/v2/types.hpp"

namespace vexlo {

[[nodiscard]] tolvane::App AppRecord(const Flags& f);
[[nodiscard]] tolvane::AppInstance InstanceRecord(const Flags& f);
[[nodiscard]] tolvane::Cloudlet CloudletRecord(const Flags& f);

void NeedAppKey(const tolvane::AppKey& k);
void NeedInstanceKey(const tolvane::AppInstanceKey& k);
void NeedCloudletKey(const tolvane::CloudletKey& k);

}  // namespace vexlo
