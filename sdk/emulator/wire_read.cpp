// The emulator's wire format, reading: strict readers of request bodies and
// of the records the state file keeps, on simdjson.

#include <simdjson.h>

#include <limits>
#include <optional>

#include "emulator/wire.hpp"

namespace tolvane::emulator::wire {

namespace {

namespace dom = simdjson::dom;

// A field reader: "" when the value was read, else the reason it was refused.
using Status = std::string;

const char* typeName(dom::element_type t) {
  switch (t) {
    case dom::element_type::ARRAY:
      return "an array";
    case dom::element_type::OBJECT:
      return "an object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      return "a number";
    case dom::element_type::STRING:
      return "a string";
    case dom::element_type::BOOL:
      return "a boolean";
    case dom::element_type::NULL_VALUE:
      return "null";
  }
  return "an unknown value";
}

Status wrongType(std::string_view path, const char* want, dom::element v) {
  return "field \"" + std::string(path) + "\": expected " + want + ", got " + typeName(v.type());
}

std::string join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

Status readText(dom::element v, std::string_view path, std::string& out) {
  if (v.is_null()) return {};
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return wrongType(path, "a string", v);
  out.assign(s);
  return {};
}

Status readInt64(dom::element v, std::string_view path, int64_t& out) {
  if (v.is_null()) return {};
  switch (v.type()) {
    case dom::element_type::INT64:
      out = v.get_int64().value_unsafe();
      return {};
    case dom::element_type::UINT64:
      return "field \"" + std::string(path) + "\": integer out of range";
    case dom::element_type::DOUBLE:
      return "field \"" + std::string(path) + "\": expected an integer, got a number with a fraction or exponent";
    default:
      return wrongType(path, "an integer", v);
  }
}

Status readInt32(dom::element v, std::string_view path, int32_t& out) {
  int64_t wide = out;
  if (auto st = readInt64(v, path, wide); !st.empty()) return st;
  if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
    return "field \"" + std::string(path) + "\": integer out of range";
  }
  out = static_cast<int32_t>(wide);
  return {};
}

Status readDouble(dom::element v, std::string_view path, double& out) {
  if (v.is_null()) return {};
  switch (v.type()) {
    case dom::element_type::INT64:
      out = static_cast<double>(v.get_int64().value_unsafe());
      return {};
    case dom::element_type::UINT64:
      out = static_cast<double>(v.get_uint64().value_unsafe());
      return {};
    case dom::element_type::DOUBLE:
      out = v.get_double().value_unsafe();
      return {};
    default:
      return wrongType(path, "a number", v);
  }
}

Status readBool(dom::element v, std::string_view path, bool& out) {
  if (v.is_null()) return {};
  bool b = false;
  if (v.get_bool().get(b) != simdjson::SUCCESS) return wrongType(path, "a boolean", v);
  out = b;
  return {};
}

// Walks the members of an object (a null is an empty object). onField returns
// nullopt for a key it does not know, which refuses the body.
template <typename F>
Status readObject(dom::element v, std::string_view path, F&& onField) {
  if (v.is_null()) return {};
  dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) {
    return wrongType(path.empty() ? std::string_view("(body)") : path, "an object", v);
  }
  for (auto field : obj) {
    const std::string child = join(path, field.key);
    std::optional<Status> st = onField(field.key, field.value, child);
    if (!st) return "unknown field \"" + child + "\"";
    if (!st->empty()) return *st;
  }
  return {};
}

Status readFlavor(dom::element v, std::string_view path, Flavor& out) {
  return readObject(v, path, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (k == "name") return readText(e, p, out.Name);
    return std::nullopt;
  });
}

Status readAppKey(dom::element v, std::string_view path, AppKey& out) {
  return readObject(v, path, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (k == "organization") return readText(e, p, out.Organization);
    if (k == "name") return readText(e, p, out.Name);
    if (k == "version") return readText(e, p, out.Version);
    return std::nullopt;
  });
}

Status readCloudletKey(dom::element v, std::string_view path, CloudletKey& out) {
  return readObject(v, path, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (k == "organization") return readText(e, p, out.Organization);
    if (k == "name") return readText(e, p, out.Name);
    return std::nullopt;
  });
}

Status readAppInstanceKey(dom::element v, std::string_view path, AppInstanceKey& out) {
  return readObject(v, path, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (k == "organization") return readText(e, p, out.Organization);
    if (k == "name") return readText(e, p, out.Name);
    if (k == "cloudlet_key") return readCloudletKey(e, p, out.CloudletKey);
    return std::nullopt;
  });
}

Status readLocation(dom::element v, std::string_view path, Location& out) {
  return readObject(v, path, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (k == "latitude") return readDouble(e, p, out.Latitude);
    if (k == "longitude") return readDouble(e, p, out.Longitude);
    return std::nullopt;
  });
}

Status readSecurityRule(dom::element v, std::string_view path, SecurityRule& out) {
  return readObject(v, path, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (k == "port_range_max") return readInt64(e, p, out.PortRangeMax);
    if (k == "port_range_min") return readInt64(e, p, out.PortRangeMin);
    if (k == "protocol") return readText(e, p, out.Protocol);
    if (k == "remote_cidr") return readText(e, p, out.RemoteCIDR);
    return std::nullopt;
  });
}

Status readServerlessConfig(dom::element v, std::string_view path, ServerlessConfig& out) {
  return readObject(v, path, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (k == "min_replicas") return readInt64(e, p, out.MinReplicas);
    if (k == "ram") return readInt64(e, p, out.RAM);
    if (k == "vcpus") return readInt64(e, p, out.VCPUs);
    return std::nullopt;
  });
}

Status readRules(dom::element v, std::string_view path, std::optional<std::vector<SecurityRule>>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  dom::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) return wrongType(path, "an array", v);
  std::vector<SecurityRule> rules;
  size_t index = 0;
  for (dom::element e : arr) {
    SecurityRule rule;
    if (auto st = readSecurityRule(e, std::string(path) + "[" + std::to_string(index++) + "]", rule); !st.empty()) {
      return st;
    }
    rules.push_back(std::move(rule));
  }
  out = std::move(rules);
  return {};
}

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

// Parses the text as one JSON document and hands its root to read. The
// parser is per thread: the server runs requests on a pool and a parser must
// not be shared.
template <typename F>
Status readRoot(std::string_view json, F&& read) {
  thread_local dom::parser parser;
  dom::element root;
  // parse() copies the text into a padded buffer when it lacks the padding.
  if (auto err = parser.parse(json.data(), json.size()).get(root); err != simdjson::SUCCESS) {
    return std::string("malformed JSON: ") + simdjson::error_message(err);
  }
  return read(root);
}

Status readStrings(dom::element v, std::string_view path, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) return {};
  dom::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) return wrongType(path, "an array", v);
  std::vector<std::string> items;
  size_t index = 0;
  for (dom::element e : arr) {
    std::string item;
    const std::string p = std::string(path) + "[" + std::to_string(index++) + "]";
    if (!e.is_string()) return wrongType(p, "a string", e);
    if (auto st = readText(e, p, item); !st.empty()) return st;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// Parses the body as one JSON document whose top level is an object, then
// hands each member to onField. The parser is per thread: the server runs
// requests on a pool and a parser must not be shared.
template <typename F>
Status readBody(std::string_view body, F&& onField) {
  return readRoot(body, [&](dom::element root) -> Status {
    if (!root.is_object()) return std::string("request body must be a JSON object, got ") + typeName(root.type());
    return readObject(root, "", std::forward<F>(onField));
  });
}

// A request body of a region, which is required, and one record under key.
template <typename F>
Status readRegionRequest(std::string_view body, std::string& region, std::string_view key, F&& readRecord) {
  auto st = readBody(body, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (k == "region") return readText(e, p, region);
    if (k == key) return readRecord(e, p);
    return std::nullopt;
  });
  if (!st.empty()) return st;
  if (region.empty()) return "field \"region\" is required";
  return {};
}

// The reader of a record that holds only its key, read by readKey.
template <typename F>
auto keyOnly(F readKey) {
  return [readKey](dom::element e, const std::string& p) {
    return readObject(e, p, [&](std::string_view k, dom::element e2, const std::string& p2) -> std::optional<Status> {
      if (k == "key") return readKey(e2, p2);
      return std::nullopt;
    });
  };
}

}  // namespace

std::string ReadLogin(std::string_view body, LoginRequest& out) {
  return readBody(body, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (k == "username") return readText(e, p, out.Username);
    if (k == "password") return readText(e, p, out.Password);
    return std::nullopt;
  });
}

std::string ReadAppRequest(std::string_view body, AppRequest& out) {
  return readRegionRequest(body, out.Region, "app",
                           [&](dom::element e, const std::string& p) { return readApp(e, p, out.App); });
}

std::string ReadDeleteApp(std::string_view body, AppKeyRequest& out) {
  return readRegionRequest(body, out.Region, "app",
                           keyOnly([&](dom::element e, const std::string& p) { return readAppKey(e, p, out.Key); }));
}

std::string ReadAppInstanceRequest(std::string_view body, AppInstanceRequest& out) {
  return readRegionRequest(body, out.Region, "appinst",
                           [&](dom::element e, const std::string& p) { return readAppInstance(e, p, out.AppInst); });
}

std::string ReadDeleteAppInstance(std::string_view body, AppInstanceKeyRequest& out) {
  return readRegionRequest(body, out.Region, "appinst", keyOnly([&](dom::element e, const std::string& p) {
                             return readAppInstanceKey(e, p, out.Key);
                           }));
}

std::string ReadCloudletRequest(std::string_view body, CloudletRequest& out) {
  return readRegionRequest(body, out.Region, "cloudlet",
                           [&](dom::element e, const std::string& p) { return readCloudlet(e, p, out.Cloudlet); });
}

std::string ReadFaultsRequest(std::string_view body, FaultsRequest& out) {
  return readBody(body, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (e.is_null() && (k == "rate" || k == "kinds" || k == "seed" || k == "latency" || k == "stall" || k == "login")) {
      return Status{};
    }
    if (k == "rate") return readDouble(e, p, out.Rate.emplace());
    if (k == "kinds") return readStrings(e, p, out.Kinds);
    if (k == "seed") {
      uint64_t seed = 0;
      if (e.get_uint64().get(seed) != simdjson::SUCCESS) return Status("field \"seed\": expected an integer from 0");
      out.Seed = seed;
      return Status{};
    }
    if (k == "latency") return readText(e, p, out.Latency.emplace());
    if (k == "stall") return readText(e, p, out.Stall.emplace());
    if (k == "login") return readBool(e, p, out.Login.emplace());
    return std::nullopt;
  });
}

std::string ReadInstanceStateRequest(std::string_view body, InstanceStateRequest& out) {
  return readBody(body, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (k == "region") return readText(e, p, out.Region);
    if (k == "key") return readAppInstanceKey(e, p, out.Key);
    if (k == "state") return readText(e, p, out.State);
    return std::nullopt;
  });
}

std::string ReadApp(std::string_view json, App& out) {
  return readRoot(json, [&](dom::element e) { return readApp(e, "", out); });
}

std::string ReadAppInstance(std::string_view json, AppInstance& out) {
  return readRoot(json, [&](dom::element e) { return readAppInstance(e, "", out); });
}

std::string ReadCloudlet(std::string_view json, Cloudlet& out) {
  return readRoot(json, [&](dom::element e) { return readCloudlet(e, "", out); });
}

std::string ReadUsage(std::string_view json, Usage& out) {
  return readRoot(json, [&](dom::element root) {
    return readObject(root, "", [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
      switch (e.type()) {
        case dom::element_type::INT64:
          out.emplace_back(std::string(k), e.get_int64().value_unsafe());
          return Status{};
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
        default:
          return wrongType(p, "a number, a text or a boolean", e);
      }
    });
  });
}

}  // namespace tolvane::emulator::wire
