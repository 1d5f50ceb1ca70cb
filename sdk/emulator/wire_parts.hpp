#pragma once
// The parts of the wire form that several records hold (a flavor, an app's or
// a cloudlet's key, a location) and the rules for leaving out an empty field,
// each part written and read in one place.

#include <cstdint>
#include <string>
#include <string_view>

#include "emulator/wire_json.hpp"
#include "emulator/wire_read.hpp"
#include "tolvane/emulator/records.hpp"

namespace tolvane::emulator::wire {

// A field written only when it is not empty (not zero).
void optText(JsonOut& out, std::string_view key, const std::string& value);
void optInt(JsonOut& out, std::string_view key, int64_t value);

void writeFlavor(JsonOut& out, const Flavor& f);
[[nodiscard]] Status readFlavor(dom::element v, std::string_view path, Flavor& out);

// An app key leaves out an empty name and version, so that a filter can name
// an organization alone.
void writeAppKey(JsonOut& out, const AppKey& k);
[[nodiscard]] Status readAppKey(dom::element v, std::string_view path, AppKey& out);

void writeCloudletKey(JsonOut& out, const CloudletKey& key);
[[nodiscard]] Status readCloudletKey(dom::element v, std::string_view path, CloudletKey& out);

void writeLocation(JsonOut& out, const Location& l);
[[nodiscard]] Status readLocation(dom::element v, std::string_view path, Location& out);

}  // namespace tolvane::emulator::wire
