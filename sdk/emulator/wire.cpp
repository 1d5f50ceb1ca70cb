// The emulator's wire format: the compact JSON writer, the records in the
// API's key order, and the strict readers of request bodies. It has its own
// codec so that it checks a client's bytes apart from the library's code.

#include "emulator/wire.hpp"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace tolvane::emulator::wire {

// ---------------------------------------------------------------- writing

void JsonOut::separate() {
  if (needComma_) out_ += ',';
  needComma_ = true;
}

JsonOut& JsonOut::BeginObject() {
  separate();
  out_ += '{';
  needComma_ = false;
  return *this;
}

JsonOut& JsonOut::EndObject() {
  out_ += '}';
  needComma_ = true;
  return *this;
}

JsonOut& JsonOut::BeginArray() {
  separate();
  out_ += '[';
  needComma_ = false;
  return *this;
}

JsonOut& JsonOut::EndArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}

JsonOut& JsonOut::Key(std::string_view key) {
  separate();
  AppendQuoted(out_, key);
  out_ += ':';
  needComma_ = false;  // the value follows without a comma
  return *this;
}

JsonOut& JsonOut::String(std::string_view text) {
  separate();
  AppendQuoted(out_, text);
  return *this;
}

JsonOut& JsonOut::Int(int64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}

JsonOut& JsonOut::Double(double value) {
  separate();
  AppendDouble(out_, value);
  return *this;
}

JsonOut& JsonOut::Bool(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonOut& JsonOut::Null() {
  separate();
  out_ += "null";
  return *this;
}

JsonOut& JsonOut::Raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = 0;
  uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = utf8Length(text, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    // JSON cannot carry these; the emulator's records never hold them.
    out += "null";
    return;
  }
  char buf[64];
  const double mag = std::fabs(value);
  if (value == 0 || (mag >= 1e-6 && mag < 1e21)) {
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    out.append(buf, res.ptr);
    return;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  // to_chars writes at least two exponent digits ("1e-07"); the wire form has
  // no leading zero in the exponent.
  const size_t e = s.find('e');
  out.append(s.substr(0, e + 2));  // mantissa, 'e' and the sign
  std::string_view digits = s.substr(e + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out.append(digits);
}

namespace {

void writeFlavor(JsonOut& out, const Flavor& f) { out.BeginObject().Key("name").String(f.Name).EndObject(); }

void writeAppKey(JsonOut& out, const AppKey& k) {
  out.BeginObject().Key("organization").String(k.Organization);
  if (!k.Name.empty()) out.Key("name").String(k.Name);
  if (!k.Version.empty()) out.Key("version").String(k.Version);
  out.EndObject();
}

void writeLocation(JsonOut& out, const Location& l) {
  out.BeginObject().Key("latitude").Double(l.Latitude).Key("longitude").Double(l.Longitude).EndObject();
}

void optText(JsonOut& out, std::string_view key, const std::string& value) {
  if (!value.empty()) out.Key(key).String(value);
}

void optInt(JsonOut& out, std::string_view key, int64_t value) {
  if (value != 0) out.Key(key).Int(value);
}

}  // namespace

void WriteCloudletKey(JsonOut& out, const CloudletKey& k) {
  out.BeginObject().Key("organization").String(k.Organization).Key("name").String(k.Name).EndObject();
}

void WriteApp(JsonOut& out, const App& a) {
  out.BeginObject();
  optText(out, "message", a.Message);
  out.Key("key");
  writeAppKey(out, a.Key);
  optText(out, "deployment", a.Deployment);
  optText(out, "image_type", a.ImageType);
  optText(out, "image_path", a.ImagePath);
  optText(out, "access_ports", a.AccessPorts);
  if (a.AllowServerless) out.Key("allow_serverless").Bool(true);
  out.Key("defaultFlavor");
  writeFlavor(out, a.DefaultFlavor);
  out.Key("serverless_config").BeginObject();
  optInt(out, "min_replicas", a.ServerlessConfig.MinReplicas);
  optInt(out, "ram", a.ServerlessConfig.RAM);
  optInt(out, "vcpus", a.ServerlessConfig.VCPUs);
  out.EndObject();
  optText(out, "deployment_generator", a.DeploymentGenerator);
  optText(out, "deployment_manifest", a.DeploymentManifest);
  out.Key("required_outbound_connections");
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

void WriteAppInstance(JsonOut& out, const AppInstance& i) {
  out.BeginObject();
  optText(out, "message", i.Message);
  out.Key("key").BeginObject().Key("organization").String(i.Key.Organization).Key("name").String(i.Key.Name);
  out.Key("cloudlet_key");
  WriteCloudletKey(out, i.Key.CloudletKey);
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

void WriteCloudlet(JsonOut& out, const Cloudlet& c) {
  out.BeginObject();
  optText(out, "message", c.Message);
  out.Key("key");
  WriteCloudletKey(out, c.Key);
  out.Key("location");
  writeLocation(out, c.Location);
  optText(out, "ip_support", c.IpSupport);
  optInt(out, "num_dynamic_ips", c.NumDynamicIps);
  optText(out, "state", c.State);
  out.Key("flavor");
  writeFlavor(out, c.Flavor);
  optText(out, "physical_name", c.PhysicalName);
  optText(out, "region", c.Region);
  optText(out, "notify_srv_addr", c.NotifySrvAddr);
  out.EndObject();
}

void WriteUsage(JsonOut& out, const Usage& usage) {
  out.BeginObject();
  for (const auto& [key, value] : usage) {
    out.Key(key);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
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

std::string MessageBody(std::string_view message) {
  JsonOut out;
  out.BeginObject().Key("message").String(message).EndObject();
  return out.Take();
}

// ---------------------------------------------------------------- reading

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

// Parses the body as one JSON document whose top level is an object, then
// hands each member to onField. The parser is per thread: the server runs
// requests on a pool and a parser must not be shared.
template <typename F>
Status readBody(std::string_view body, F&& onField) {
  thread_local dom::parser parser;
  dom::element root;
  // parse() copies the body into a padded buffer when it lacks the padding.
  if (auto err = parser.parse(body.data(), body.size()).get(root); err != simdjson::SUCCESS) {
    return std::string("malformed JSON: ") + simdjson::error_message(err);
  }
  if (!root.is_object()) return std::string("request body must be a JSON object, got ") + typeName(root.type());
  return readObject(root, "", std::forward<F>(onField));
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
  return readRegionRequest(
      body, out.Region, "appinst",
      keyOnly([&](dom::element e, const std::string& p) { return readAppInstanceKey(e, p, out.Key); }));
}

std::string ReadCloudletRequest(std::string_view body, CloudletRequest& out) {
  return readRegionRequest(body, out.Region, "cloudlet",
                           [&](dom::element e, const std::string& p) { return readCloudlet(e, p, out.Cloudlet); });
}

}  // namespace tolvane::emulator::wire
