#pragma once
// An App's wire form: the record as the emulator writes it, as the state file
// keeps it, and the request bodies that carry one (wire_read.hpp's rules).

#include <string>
#include <string_view>

#include "emulator/wire_json.hpp"
#include "tolvane/emulator/records.hpp"

namespace tolvane::emulator::wire {

// In the API's key order, with its leave-out-when-empty rules.
void WriteApp(JsonOut& out, const App& app);
// The record as WriteApp writes it.
[[nodiscard]] std::string ReadApp(std::string_view json, App& out);

struct AppRequest {  // NewAppInput and AppFilter
  std::string Region;
  emulator::App App;
};
struct AppKeyRequest {  // DeleteAppInput
  std::string Region;
  AppKey Key;
};
[[nodiscard]] std::string ReadAppRequest(std::string_view body, AppRequest& out);
[[nodiscard]] std::string ReadDeleteApp(std::string_view body, AppKeyRequest& out);

}  // namespace tolvane::emulator::wire
