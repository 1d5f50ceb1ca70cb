#pragma once
// An AppInstance's wire form: the record as the emulator writes it, as the
// state file keeps it, and the request bodies that carry one or its key
// (wire_read.hpp's rules), the admin API's instance state among them.

#include <string>
#include <string_view>

#include "emulator/wire_json.hpp"
#include "tolvane/emulator/records.hpp"

namespace tolvane::emulator::wire {

// In the API's key order, with its leave-out-when-empty rules.
void WriteAppInstance(JsonOut& out, const AppInstance& inst);
// The record as WriteAppInstance writes it.
[[nodiscard]] std::string ReadAppInstance(std::string_view json, AppInstance& out);

struct AppInstanceRequest {  // NewAppInstanceInput and AppInstanceFilter
  std::string Region;
  AppInstance AppInst;
};
struct AppInstanceKeyRequest {  // DeleteAppInstanceInput
  std::string Region;
  AppInstanceKey Key;
};
struct InstanceStateRequest {  // PUT /_emulator/instance-state
  std::string Region;
  AppInstanceKey Key;
  std::string State;
};
[[nodiscard]] std::string ReadAppInstanceRequest(std::string_view body, AppInstanceRequest& out);
[[nodiscard]] std::string ReadDeleteAppInstance(std::string_view body, AppInstanceKeyRequest& out);
[[nodiscard]] std::string ReadInstanceStateRequest(std::string_view body, InstanceStateRequest& out);

}  // namespace tolvane::emulator::wire
