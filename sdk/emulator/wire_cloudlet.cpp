// A Cloudlet's wire form and its resource usage's, written and read.

#include "emulator/wire_cloudlet.hpp"

#include <optional>
#include <type_traits>
#include <variant>

#include "emulator/wire_parts.hpp"

namespace tolvane::emulator::wire {

namespace {

// Converts Cloudlet records and their resource usage to JSON and back. A Cloudlet has a fixed set
// of members, matched by name, with its key, location and flavor left to the shared part readers
// and writers. A Usage has free names instead: its JSON type alone decides how a value is stored
// and whether it is accepted. The writers append to the caller's JsonOut, so one record can be
// nested in a larger reply.
Status readCloudlet(dom::element v, std::string_view path, Cloudlet& out) {
  return readObject(v, path, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (k == "message") return readText(e, p, out.Message);
    if (k == "key") return readCloudletKey(e, p, out.Key);
    if (k == "location") return readLocation(e, p, out.Location);
    if (k == "ip_support") return readText(e, p, out.IpSupport);
    if (k == "num_dynamic_ips") return readInt32(e, p, out.NumDynamicIps);
    if (k == "state") return readText(e, p, out.State);
    if (k == "flavor") return readFlavor(e, p, out.Flavor);
    if (k == "physical_name") return readText(e, p, out.PhysicalName);
    if (k == "region") return readText(e, p, out.Region);
    if (k == "notify_srv_addr") return readText(e, p, out.NotifySrvAddr);
    return std::nullopt;
  });
}

}  // namespace

void WriteCloudlet(JsonOut& out, const Cloudlet& c) {
  out.BeginObject();
  optText(out, "message", c.Message);
  out.Key("key");
  writeCloudletKey(out, c.Key);
  out.Key("location");
  writeLocation(out, c.Location);
  optText(out, "ip_support", c.IpSupport);
  // Zero counts as empty and is left out, whereas the location below the key is written even when
  // both coordinates are 0.
  optInt(out, "num_dynamic_ips", c.NumDynamicIps);
  optText(out, "state", c.State);
  out.Key("flavor");
  writeFlavor(out, c.Flavor);
  optText(out, "physical_name", c.PhysicalName);
  optText(out, "region", c.Region);
  optText(out, "notify_srv_addr", c.NotifySrvAddr);
  out.EndObject();
}

std::string ReadCloudlet(std::string_view json, Cloudlet& out) {
  return readRoot(json, [&](dom::element e) { return readCloudlet(e, "", out); });
}

// A refusal names the field below "cloudlet", such as "cloudlet.num_dynamic_ips". The region is
// checked after the walk, so a bad field is reported before a missing region.
std::string ReadCloudletRequest(std::string_view body, CloudletRequest& out) {
  return readRegionRequest(body, out.Region, "cloudlet",
                           [&](dom::element e, const std::string& p) { return readCloudlet(e, p, out.Cloudlet); });
}

void WriteUsage(JsonOut& out, const Usage& usage) {
  out.BeginObject();
  for (const auto& [key, value] : usage) {
    out.Key(key);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // The type is tested at compile time, so each alternative gets just its own call. The
          // last branch takes whatever is not one of the three types named, so a new alternative
          // in Usage needs its own branch here.
          if constexpr (std::is_same_v<T, int64_t>)
            out.Int(v);
          else if constexpr (std::is_same_v<T, double>)
            out.Double(v);
          else if constexpr (std::is_same_v<T, std::string>)
            out.String(v);
          else
            out.Bool(v);
        },
        value);
  }
  out.EndObject();
}

// Entries are appended: what out already holds stays in front, and a name that occurs twice gives
// two entries.
std::string ReadUsage(std::string_view json, Usage& out) {
  return readRoot(json, [&](dom::element root) {
    // No name is unknown here, so the lambda never returns nullopt.
    return readObject(root, "", [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
      // The type is settled by the switch, which is what makes value_unsafe valid in the cases
      // below.
      switch (e.type()) {
        case dom::element_type::INT64:
          out.emplace_back(std::string(k), e.get_int64().value_unsafe());
          return Status{};
        // simdjson reports UINT64 for an integer above the int64_t range, such as
        // 9223372036854775808. It is stored as a double, which may round it.
        case dom::element_type::UINT64:
        case dom::element_type::DOUBLE:
          out.emplace_back(std::string(k), e.get_double().value_unsafe());
          return Status{};
        case dom::element_type::STRING:
          out.emplace_back(std::string(k), std::string(e.get_string().value_unsafe()));
          return Status{};
        case dom::element_type::BOOL:
          out.emplace_back(std::string(k), e.get_bool().value_unsafe());
          return Status{};
        // A null is refused here along with arrays and objects, though the scalar readers accept
        // one.
        default:
          return wrongType(p, "a number, a text or a boolean", e);
      }
    });
  });
}

// The region is written even when it is empty.
void WriteResourceUsage(JsonOut& out, const CloudletKey& key, std::string_view region, const Usage& usage) {
  out.BeginObject().Key("cloudlet_key");
  writeCloudletKey(out, key);
  out.Key("region").String(region).Key("usage");
  WriteUsage(out, usage);
  out.EndObject();
}

}  // namespace tolvane::emulator::wire
