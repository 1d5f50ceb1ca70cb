#pragma once
// A Cloudlet's wire form: the record as the emulator writes it, as the state
// file keeps it, and the filter that carries one (wire_read.hpp's rules); its
// resource usage as GetCloudletResourceUsage answers it and the state file
// keeps it.

#include <string>
#include <string_view>

#include "emulator/wire_json.hpp"
#include "tolvane/emulator/records.hpp"

namespace tolvane::emulator::wire {

// In the API's key order, with its leave-out-when-empty rules.
void WriteCloudlet(JsonOut& out, const Cloudlet& cloudlet);
// The record as WriteCloudlet writes it.
[[nodiscard]] std::string ReadCloudlet(std::string_view json, Cloudlet& out);

struct CloudletRequest {  // CloudletFilter
  std::string Region;
  emulator::Cloudlet Cloudlet;
};
[[nodiscard]] std::string ReadCloudletRequest(std::string_view body, CloudletRequest& out);

// The usage as one object, its keys in their order.
void WriteUsage(JsonOut& out, const Usage& usage);
[[nodiscard]] std::string ReadUsage(std::string_view json, Usage& out);
// The reply of GetCloudletResourceUsage: {"cloudlet_key":...,"region":...,"usage":{...}}.
void WriteResourceUsage(JsonOut& out, const CloudletKey& key, std::string_view region, const Usage& usage);

}  // namespace tolvane::emulator::wire
