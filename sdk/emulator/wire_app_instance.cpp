// An AppInstance's wire form, written and read.

#include "emulator/wire_app_instance.hpp"

#include <optional>

#include "emulator/wire_parts.hpp"

namespace tolvane::emulator::wire {

namespace {

// Converts AppInstance records to JSON and back, and reads the request bodies that carry one or
// its key. The readers pass a lambda that matches member names to fields; a nullopt from it makes
// the walk refuse the body as holding an unknown field. The path grows on the way down, so a
// refusal can name "appinst.key.cloudlet_key.name". The first non-empty Status ends the walk and
// goes back to the caller, while fields read before it stay set in out.
Status readAppInstanceKey(dom::element v, std::string_view path, AppInstanceKey& out) {
  return readObject(v, path, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (k == "organization") return readText(e, p, out.Organization);
    if (k == "name") return readText(e, p, out.Name);
    if (k == "cloudlet_key") return readCloudletKey(e, p, out.CloudletKey);
    return std::nullopt;
  });
}

// Members may come in any order, and one that is missing leaves its field of out as it was;
// nothing here requires a key to be present.
Status readAppInstance(dom::element v, std::string_view path, AppInstance& out) {
  return readObject(v, path, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (k == "message") return readText(e, p, out.Message);
    if (k == "key") return readAppInstanceKey(e, p, out.Key);
    if (k == "app_key") return readAppKey(e, p, out.AppKey);
    if (k == "cloudlet_loc") return readLocation(e, p, out.CloudletLoc);
    if (k == "flavor") return readFlavor(e, p, out.Flavor);
    if (k == "state") return readText(e, p, out.State);
    if (k == "ingress_url") return readText(e, p, out.IngressURL);
    if (k == "unique_id") return readText(e, p, out.UniqueID);
    if (k == "created_at") return readText(e, p, out.CreatedAt);
    if (k == "updated_at") return readText(e, p, out.UpdatedAt);
    return std::nullopt;
  });
}

}  // namespace

void WriteAppInstance(JsonOut& out, const AppInstance& i) {
  out.BeginObject();
  optText(out, "message", i.Message);
  // The organization and name are written even when empty. The object opened here stays open until
  // the cloudlet key has been added.
  out.Key("key").BeginObject().Key("organization").String(i.Key.Organization).Key("name").String(i.Key.Name);
  out.Key("cloudlet_key");
  writeCloudletKey(out, i.Key.CloudletKey);
  out.EndObject();
  out.Key("app_key");
  writeAppKey(out, i.AppKey);
  out.Key("cloudlet_loc");
  writeLocation(out, i.CloudletLoc);
  out.Key("flavor");
  writeFlavor(out, i.Flavor);
  optText(out, "state", i.State);
  optText(out, "ingress_url", i.IngressURL);
  optText(out, "unique_id", i.UniqueID);
  optText(out, "created_at", i.CreatedAt);
  optText(out, "updated_at", i.UpdatedAt);
  out.EndObject();
}

// The empty path makes a refusal name fields from the record itself, such as "key.name". A
// top-level null passes as an empty record, because readRoot does not ask for an object as
// readBody does.
std::string ReadAppInstance(std::string_view json, AppInstance& out) {
  return readRoot(json, [&](dom::element e) { return readAppInstance(e, "", out); });
}

// Only the region is required: a body without "appinst" succeeds and leaves out.AppInst untouched.
std::string ReadAppInstanceRequest(std::string_view body, AppInstanceRequest& out) {
  return readRegionRequest(body, out.Region, "appinst",
                           [&](dom::element e, const std::string& p) { return readAppInstance(e, p, out.AppInst); });
}

std::string ReadDeleteAppInstance(std::string_view body, AppInstanceKeyRequest& out) {
  // keyOnly refuses members beside "key", so {"state":"x"} under "appinst" fails with unknown
  // field "appinst.state".
  return readRegionRequest(body, out.Region, "appinst", keyOnly([&](dom::element e, const std::string& p) {
                             return readAppInstanceKey(e, p, out.Key);
                           }));
}

// No field is required here, unlike in the region requests: the body {} succeeds and leaves out
// unchanged.
std::string ReadInstanceStateRequest(std::string_view body, InstanceStateRequest& out) {
  return readBody(body, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (k == "region") return readText(e, p, out.Region);
    if (k == "key") return readAppInstanceKey(e, p, out.Key);
    if (k == "state") return readText(e, p, out.State);
    return std::nullopt;
  });
}

}  // namespace tolvane::emulator::wire
