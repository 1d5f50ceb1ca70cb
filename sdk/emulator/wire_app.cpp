// An App's wire form, written and read.

#include "emulator/wire_app.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "emulator/wire_parts.hpp"

namespace tolvane::emulator::wire {

namespace {

// The callback has three outcomes: no value for a key it does not know, an empty Status when the
// member was read, and a text when its value was refused. Unknown and read must stay distinct,
// which is why the Status is wrapped in an optional.
Status readSecurityRule(dom::element v, std::string_view path, SecurityRule& out) {
  return readObject(v, path, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (k == "port_range_max") return readInt64(e, p, out.PortRangeMax);
    if (k == "port_range_min") return readInt64(e, p, out.PortRangeMin);
    if (k == "protocol") return readText(e, p, out.Protocol);
    if (k == "remote_cidr") return readText(e, p, out.RemoteCIDR);
    return std::nullopt;
  });
}

// Only the callback writes to out, so a key that is absent leaves its member as the caller passed
// it. WriteApp leaves out zeros, and they come back as 0 only when out starts fresh.
Status readServerlessConfig(dom::element v, std::string_view path, ServerlessConfig& out) {
  return readObject(v, path, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (k == "min_replicas") return readInt64(e, p, out.MinReplicas);
    if (k == "ram") return readInt64(e, p, out.RAM);
    if (k == "vcpus") return readInt64(e, p, out.VCPUs);
    return std::nullopt;
  });
}

// A null makes the list absent, which differs from an empty one.
Status readRules(dom::element v, std::string_view path, std::optional<std::vector<SecurityRule>>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  dom::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) return wrongType(path, "an array", v);
  // The rules are gathered in a local list, so a refused item leaves out as it was instead of half
  // filled.
  std::vector<SecurityRule> rules;
  size_t index = 0;
  for (dom::element e : arr) {
    SecurityRule rule;
    // The index goes into the path before it is raised, so the first item is number 0 and a
    // refusal can name the item it concerns.
    if (auto st = readSecurityRule(e, itemPath(path, index++), rule); !st.empty()) return st;
    rules.push_back(std::move(rule));
  }
  // Assigning even an empty list makes the optional hold a value, so [] is written back by
  // WriteApp as [] and not as null.
  out = std::move(rules);
  return {};
}

// Keys are matched by their exact spelling and in any order, so WriteApp's order does not matter
// here. A field added to App needs its line both here and in WriteApp. Members are stored as they
// are read, so after a refusal out may be partly filled and should not be used.
Status readApp(dom::element v, std::string_view path, App& out) {
  return readObject(v, path, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (k == "message") return readText(e, p, out.Message);
    if (k == "key") return readAppKey(e, p, out.Key);
    if (k == "deployment") return readText(e, p, out.Deployment);
    if (k == "image_type") return readText(e, p, out.ImageType);
    if (k == "image_path") return readText(e, p, out.ImagePath);
    if (k == "access_ports") return readText(e, p, out.AccessPorts);
    if (k == "allow_serverless") return readBool(e, p, out.AllowServerless);
    if (k == "defaultFlavor") return readFlavor(e, p, out.DefaultFlavor);
    if (k == "serverless_config") return readServerlessConfig(e, p, out.ServerlessConfig);
    if (k == "deployment_generator") return readText(e, p, out.DeploymentGenerator);
    if (k == "deployment_manifest") return readText(e, p, out.DeploymentManifest);
    if (k == "required_outbound_connections") return readRules(e, p, out.RequiredOutboundConnections);
    if (k == "global_id") return readText(e, p, out.GlobalID);
    if (k == "created_at") return readText(e, p, out.CreatedAt);
    if (k == "updated_at") return readText(e, p, out.UpdatedAt);
    return std::nullopt;
  });
}

}  // namespace

void WriteApp(JsonOut& out, const App& a) {
  out.BeginObject();
  optText(out, "message", a.Message);
  out.Key("key");
  writeAppKey(out, a.Key);
  optText(out, "deployment", a.Deployment);
  optText(out, "image_type", a.ImageType);
  optText(out, "image_path", a.ImagePath);
  optText(out, "access_ports", a.AccessPorts);
  // Written only when true; a reader that starts from a fresh App gets false from its absence.
  if (a.AllowServerless) out.Key("allow_serverless").Bool(true);
  out.Key("defaultFlavor");
  writeFlavor(out, a.DefaultFlavor);
  // The object is opened whatever it holds, so a config of all zeros is written as {}.
  out.Key("serverless_config").BeginObject();
  optInt(out, "min_replicas", a.ServerlessConfig.MinReplicas);
  optInt(out, "ram", a.ServerlessConfig.RAM);
  optInt(out, "vcpus", a.ServerlessConfig.VCPUs);
  out.EndObject();
  optText(out, "deployment_generator", a.DeploymentGenerator);
  optText(out, "deployment_manifest", a.DeploymentManifest);
  out.Key("required_outbound_connections");
  // Tests whether a list is present, not whether it has items: an unset one gives null, and an
  // empty one goes through the loop without a pass and gives [].
  if (!a.RequiredOutboundConnections) {
    out.Null();
  } else {
    out.BeginArray();
    for (const auto& r : *a.RequiredOutboundConnections) {
      out.BeginObject()
          .Key("port_range_max")
          .Int(r.PortRangeMax)
          .Key("port_range_min")
          .Int(r.PortRangeMin)
          .Key("protocol")
          .String(r.Protocol)
          .Key("remote_cidr")
          .String(r.RemoteCIDR)
          .EndObject();
    }
    out.EndArray();
  }
  optText(out, "global_id", a.GlobalID);
  optText(out, "created_at", a.CreatedAt);
  optText(out, "updated_at", a.UpdatedAt);
  out.EndObject();
}

// The record is the whole document here, so its path is empty; in a request body readApp gets the
// path it is handed instead.
std::string ReadApp(std::string_view json, App& out) {
  return readRoot(json, [&](dom::element e) { return readApp(e, "", out); });
}

std::string ReadAppRequest(std::string_view body, AppRequest& out) {
  return readRegionRequest(body, out.Region, "app",
                           [&](dom::element e, const std::string& p) { return readApp(e, p, out.App); });
}

// The key arrives under "app", as a full record does in ReadAppRequest, but only the region and
// the key are kept. The callback passed to keyOnly therefore reads an AppKey and no other member
// of an App.
std::string ReadDeleteApp(std::string_view body, AppKeyRequest& out) {
  return readRegionRequest(body, out.Region, "app",
                           keyOnly([&](dom::element e, const std::string& p) { return readAppKey(e, p, out.Key); }));
}

}  // namespace tolvane::emulator::wire
