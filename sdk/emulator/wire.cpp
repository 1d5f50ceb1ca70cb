// The emulator's wire format, writing: the compact JSON writer and the
// records in the API's key order (wire_read.cpp reads). It has its own codec
// so that it checks a client's bytes apart from the library's code.

#include "emulator/wire.hpp"

#include <charconv>
#include <cmath>

namespace tolvane::emulator::wire {

// ---------------------------------------------------------------- writing

void JsonOut::separate() {
  // The flag only tells whether a finished value came just before, so no stack of open objects is
  // needed. In Key("a").Int(1).Key("b") the first Key clears it, Int adds no comma but leaves it
  // set, and the second Key therefore begins with the comma.
  if (needComma_) out_ += ',';
  needComma_ = true;
}

JsonOut& JsonOut::BeginObject() {
  separate();
  out_ += '{';
  // separate() has just set the flag for the object as a whole; it is cleared again because the
  // first key must follow the brace directly.
  needComma_ = false;
  return *this;
}

JsonOut& JsonOut::EndObject() {
  // There is no separate() before the closing brace, or a non-empty object would end in a stray
  // comma.
  out_ += '}';
  // The closed object is a finished value of whatever encloses it. After an empty one the flag
  // would still be false, and the next sibling would lack its comma.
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

// The text is neither parsed nor escaped, so it must be exactly one complete value; an empty text
// after Key would leave the key without a value.
JsonOut& JsonOut::Raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t utf8Length(std::string_view s, size_t i) {
  // char may be signed, so each byte is widened through unsigned char before it is compared or
  // shifted.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = 0;
  uint32_t cp = 0;
  // Lead bytes C0 and C1 could only begin overlong two-byte forms. Leaving them out here is why
  // the range check below needs no case for n == 2.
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
  // A sequence cut off by the end of the text is invalid, and this must be known before the loop
  // reads the bytes after the lead.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 A8 gives 0x2, then 0x80, then 0x2028.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The lead byte alone does not settle the range: E0 80 80 passes the loop but decodes to 0, and
  // F4 90 80 80 decodes to 0x110000.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  // ED A0 80 decodes to 0xD800, the first surrogate, which UTF-8 may not encode.
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace

// Walks the text by whole characters: ASCII bytes go through the switch, longer sequences through
// utf8Length. It appends to what out already holds, and an empty text gives just the two quotes.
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
        // JSON does not require these three to be escaped. A reader decodes them to the same
        // characters, so only a byte-for-byte comparison sees the difference.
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
  // Ample for both forms: a double needs at most 17 significant digits to read back, and the fixed
  // form is limited to magnitudes below 1e21. That is why the error code of to_chars is not looked
  // at.
  char buf[64];
  const double mag = std::fabs(value);
  // Zero is tested apart because its magnitude lies below 1e-6 and would otherwise take the
  // exponent form.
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
  // to_chars writes a sign after the 'e' in either direction, so e + 2 is the first exponent
  // digit. "1e-07" splits into "1e-" and "07", which is trimmed to "7"; "1e+21" passes unchanged.
  out.append(s.substr(0, e + 2));  // mantissa, 'e' and the sign
  std::string_view digits = s.substr(e + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out.append(digits);
}

namespace {

void writeFlavor(JsonOut& out, const Flavor& f) { out.BeginObject().Key("name").String(f.Name).EndObject(); }

// The organization is written even when empty, unlike name and version, so a blank key gives
// {"organization":""}.
void writeAppKey(JsonOut& out, const AppKey& k) {
  out.BeginObject().Key("organization").String(k.Organization);
  if (!k.Name.empty()) out.Key("name").String(k.Name);
  if (!k.Version.empty()) out.Key("version").String(k.Version);
  out.EndObject();
}

// Zero coordinates are written as 0 and not left out, since 0 is a real latitude and longitude.
void writeLocation(JsonOut& out, const Location& l) {
  out.BeginObject().Key("latitude").Double(l.Latitude).Key("longitude").Double(l.Longitude).EndObject();
}

void optText(JsonOut& out, std::string_view key, const std::string& value) {
  if (!value.empty()) out.Key(key).String(value);
}

// A zero leaves no trace in the output, so a reader cannot tell it from a field that was never
// set.
void optInt(JsonOut& out, std::string_view key, int64_t value) {
  if (value != 0) out.Key(key).Int(value);
}

}  // namespace

void WriteCloudletKey(JsonOut& out, const CloudletKey& k) {
  out.BeginObject().Key("organization").String(k.Organization).Key("name").String(k.Name).EndObject();
}

// The calls run in the order of the keys on the wire, so moving one changes the output. The key,
// flavor, serverless config and connections appear even when blank.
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
      // All four members are written even when zero or empty, so optInt and optText are not used
      // here.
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
  // This object stays open across the next statements, because cloudlet_key belongs inside it; the
  // EndObject after WriteCloudletKey closes it.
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
  // Entries keep the vector's order, and a key that occurs twice is written twice.
  for (const auto& [key, value] : usage) {
    out.Key(key);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // The type held decides the JSON type. A double of 4.0 comes out as 4, the same bytes as
          // the integer 4. The last branch takes whatever is left, now only bool, so a new
          // alternative in UsageValue needs a branch of its own.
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

void WriteResourceUsage(JsonOut& out, const CloudletKey& key, std::string_view region, const Usage& usage) {
  out.BeginObject().Key("cloudlet_key");
  WriteCloudletKey(out, key);
  out.Key("region").String(region).Key("usage");
  WriteUsage(out, usage);
  out.EndObject();
}

// The message goes through AppendQuoted, so quotes or broken UTF-8 in it still give valid JSON.
std::string MessageBody(std::string_view message) {
  JsonOut out;
  out.BeginObject().Key("message").String(message).EndObject();
  return out.Take();
}

}  // namespace tolvane::emulator::wire
