// The parts of the wire form that several records hold, written and read.

#include "emulator/wire_parts.hpp"

#include <optional>

namespace tolvane::emulator::wire {

// Writes and reads the small pieces that larger records share, so that their key names and their
// rules for empty values stay the same wherever they appear. The writers add one complete value to
// the JsonOut, so inside an object the caller must write the key first; optText and optInt write
// key and value together, or nothing. The readers return an empty Status on success and leave
// fields without a member, or with a null one, as they were.
void optText(JsonOut& out, std::string_view key, const std::string& value) {
  if (!value.empty()) out.Key(key).String(value);
}

void optInt(JsonOut& out, std::string_view key, int64_t value) {
  if (value != 0) out.Key(key).Int(value);
}

void writeFlavor(JsonOut& out, const Flavor& f) { out.BeginObject().Key("name").String(f.Name).EndObject(); }

Status readFlavor(dom::element v, std::string_view path, Flavor& out) {
  return readObject(v, path, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (k == "name") return readText(e, p, out.Name);
    return std::nullopt;
  });
}

// With only the organization "kob2" set, this gives {"organization":"kob2"}.
void writeAppKey(JsonOut& out, const AppKey& k) {
  out.BeginObject().Key("organization").String(k.Organization);
  if (!k.Name.empty()) out.Key("name").String(k.Name);
  if (!k.Version.empty()) out.Key("version").String(k.Version);
  out.EndObject();
}

Status readAppKey(dom::element v, std::string_view path, AppKey& out) {
  return readObject(v, path, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (k == "organization") return readText(e, p, out.Organization);
    if (k == "name") return readText(e, p, out.Name);
    if (k == "version") return readText(e, p, out.Version);
    return std::nullopt;
  });
}

// Both members are written even when empty, unlike the name and version of an app key.
void writeCloudletKey(JsonOut& out, const CloudletKey& k) {
  out.BeginObject().Key("organization").String(k.Organization).Key("name").String(k.Name).EndObject();
}

Status readCloudletKey(dom::element v, std::string_view path, CloudletKey& out) {
  return readObject(v, path, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (k == "organization") return readText(e, p, out.Organization);
    if (k == "name") return readText(e, p, out.Name);
    return std::nullopt;
  });
}

// A coordinate of 0 is a real position and is written as 0, not left out.
void writeLocation(JsonOut& out, const Location& l) {
  out.BeginObject().Key("latitude").Double(l.Latitude).Key("longitude").Double(l.Longitude).EndObject();
}

// Whole numbers are accepted too: 48 is read as 48.0.
Status readLocation(dom::element v, std::string_view path, Location& out) {
  return readObject(v, path, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (k == "latitude") return readDouble(e, p, out.Latitude);
    if (k == "longitude") return readDouble(e, p, out.Longitude);
    return std::nullopt;
  });
}

}  // namespace tolvane::emulator::wire
