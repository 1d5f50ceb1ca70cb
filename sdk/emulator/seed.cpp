// The emulator's state as manifest records: the client's records of a
// manifest turned into the emulator's own through their wire form, the state
// written back as records, and the default seed.

#include "emulator/seed.hpp"

#include <fmt/format.h>

#include <cmath>

#include "emulator/wire_app.hpp"
#include "emulator/wire_app_instance.hpp"
#include "emulator/wire_cloudlet.hpp"
#include "emulator/wire_json.hpp"
#include "tolvane/emulator/options.hpp"
#include "tolvane/v2/json.hpp"
#include "tolvane/v2/types.hpp"

namespace tolvane::emulator {

namespace {

// A manifest's record in the emulator's own form, through the wire form: the
// library writes it and the emulator's reader reads it, so each states the
// record's fields once. "" when it was read, else the reason.
template <typename Theirs, typename Ours>
std::string convert(const Theirs& record, Ours& out, std::string (*read)(std::string_view, Ours&)) {
  // A record the library cannot write gives its reason the same way as one the reader refuses, so
  // the caller has one string to test.
  auto json = EncodeJSON(record);
  if (!json) return json.error().Message();
  return read(*json, out);
}

// A usage value as the emulator holds one: a whole number as an integer.
std::optional<UsageValue> usageValue(const Value& v) {
  if (const double* n = v.AsNumber()) {
    // The bound is 2^53, below which a double holds whole numbers exactly, and it also keeps the
    // cast in range. So 8 becomes the integer 8, while 0.25, an infinity or a NaN stays a double.
    if (std::trunc(*n) == *n && std::fabs(*n) < 9007199254740992.0) return UsageValue(static_cast<int64_t>(*n));
    return UsageValue(*n);
  }
  if (const std::string* s = v.AsString()) return UsageValue(*s);
  if (const bool* b = v.AsBool()) return UsageValue(*b);
  // Anything else, such as the list in "gpus: [1, 2]", has no form here, and SeedFromManifest
  // reports it as a problem.
  return std::nullopt;
}

// A text from the input as problems show it: quoted, control characters escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, the bytes of a UTF-8 letter such as ü are negative and would pass for
    // control characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + '"';
}

// The record's own fields after "kind" (and "region"), as one object.
std::string record(std::string_view kind, const std::string* region, const std::string& fields,
                   const std::string& more = {}) {
  // The region is null for a cloudlet, whose wire form already carries its own.
  std::string out = "{\"kind\":";
  wire::AppendQuoted(out, kind);
  if (region != nullptr) {
    out += ",\"region\":";
    wire::AppendQuoted(out, *region);
  }
  out += ',';
  // For {"a":1}, seven characters long, this copies the five from position 1: "a":1. The object
  // must have at least one field, or the comma just written would stand before nothing.
  out.append(fields, 1, fields.size() - 2);  // without its braces
  out += more;
  out += '}';
  return out;
}

template <typename T, typename W>
std::string json(const T& value, W write) {
  wire::JsonOut out;
  write(out, value);
  return out.Take();
}

}  // namespace

// Problems are gathered over the whole manifest, so one run names them all. The result is then
// either the full list of records or the error, not a part of the list.
Result<std::vector<SeedRecord>> SeedFromManifest(const Manifest& manifest) {
  if (auto err = CheckManifest(manifest)) return Unexpected(err);
  std::vector<SeedRecord> out;
  std::vector<ManifestProblem> problems;
  for (const ManifestRecord& r : manifest.Records) {
    SeedRecord s;
    s.Where = r.Where;
    s.Region = r.Region;
    std::string refused;
    switch (r.Kind) {
      case ManifestKind::kApp:
        s.Of = SeedRecord::Kind::App;
        refused = convert(r.App, s.App, wire::ReadApp);
        break;
      case ManifestKind::kAppInstance:
        s.Of = SeedRecord::Kind::AppInstance;
        refused = convert(r.AppInstance, s.Instance, wire::ReadAppInstance);
        break;
      case ManifestKind::kCloudlet:
        s.Of = SeedRecord::Kind::Cloudlet;
        refused = convert(r.Cloudlet, s.Cloudlet.Cloudlet, wire::ReadCloudlet);
        s.Cloudlet.Manifest = r.CloudletManifest.value_or("");
        // This follows convert, which fills the cloudlet. The region is settled first and then
        // copied into the cloudlet, because StateManifest and the state file take a cloudlet's
        // region from there.
        if (s.Region.empty() && r.Usage) s.Region = r.Usage->Region;
        s.Cloudlet.Cloudlet.Region = s.Region;
        if (r.Usage && r.Usage->Usage) {
          for (const auto& [key, value] : *r.Usage->Usage) {
            auto v = usageValue(value);
            if (!v) {
              problems.push_back({r.Where, "the usage " + quoted(key) + " must be a number, a text or a boolean"});
              // This goes on with the next usage value, so one record can report several bad ones.
              continue;
            }
            s.Cloudlet.Usage.emplace_back(key, std::move(*v));
          }
        }
        break;
    }
    if (!refused.empty()) problems.push_back({r.Where, "the record cannot be seeded: " + refused});
    if (s.Region.empty()) {
      problems.push_back(
          {r.Where, "the " + std::string(ManifestKindName(r.Kind)) + " record has no \"region\" (a seed needs one)"});
    }
    out.push_back(std::move(s));
  }
  // Records with problems were added to the list as well; returning here drops them with the rest.
  if (!problems.empty()) return Unexpected(Error(std::make_shared<ManifestError>(std::move(problems))));
  return out;
}

Error SeedError(const Outcome& refused) {
  // A refusal without listed problems still has its message, which becomes a plain error rather
  // than a ManifestError.
  if (refused.Problems.empty()) return NewError(refused.Message);
  return Error(std::make_shared<ManifestError>(refused.Problems));
}

Error CheckSeed(const Manifest& manifest) {
  auto records = SeedFromManifest(manifest);
  if (!records) return records.error();
  // The records are tried on a store that is dropped on return, so what the store itself refuses
  // is found without touching a running emulator's state.
  Store scratch(1, std::chrono::nanoseconds(0));
  if (Outcome o = scratch.Seed(*records); o.Status != 200) return SeedError(o);
  return {};
}

std::vector<SeedRecord> DefaultSeed() {
  std::vector<SeedRecord> out;
  for (CloudletSeed& c : DefaultCloudlets()) {
    SeedRecord& s = out.emplace_back();
    s.Of = SeedRecord::Kind::Cloudlet;
    // The region has to be copied before the next line moves the cloudlet away.
    s.Region = c.Cloudlet.Region;
    s.Cloudlet = std::move(c);
  }
  return out;
}

// The regions are walked three times so that the kinds stay together: with EU and US, the
// cloudlets of both come first, then the apps of both, then the instances. The map gives the
// regions in name order.
std::string StateManifest(const Regions& regions) {
  std::string out = "[";
  auto add = [&](std::string rec) {
    if (out.size() > 1) out += ',';
    out += rec;
  };
  for (const auto& [name, r] : regions) {
    for (const CloudletSeed& c : r.Cloudlets) {
      std::string more = ",\"manifest\":";
      wire::AppendQuoted(more, c.Manifest);
      wire::JsonOut usage;
      // The usage values are written inside an object with the cloudlet's key and region, the
      // nested form from which SeedFromManifest takes them again.
      wire::WriteResourceUsage(usage, c.Cloudlet.Key, name, c.Usage);
      more += ",\"usage\":" + usage.Take();
      add(record("Cloudlet", nullptr, json(c.Cloudlet, wire::WriteCloudlet), more));
    }
  }
  for (const auto& [name, r] : regions) {
    for (const App& a : r.Apps) add(record("App", &name, json(a, wire::WriteApp)));
  }
  for (const auto& [name, r] : regions) {
    for (const StoredInstance& i : r.Instances)
      add(record("AppInstance", &name, json(i.Record, wire::WriteAppInstance)));
  }
  return out + "]";
}

std::vector<CloudletSeed> DefaultCloudlets() {
  // Two ready EU cloudlets of one operator with dynamic addresses; what
  // differs is in the table.
  struct City {
    const char* name;
    const char* physicalName;
    Location location;
    int32_t dynamicIps;
    const char* flavor;
    const char* notifyAddr;
    const char* moreMetadata;  // manifest lines after the operator's
    int nodes;
    Usage usage;
  };
  // Between them the two usages hold whole numbers, texts, booleans and a fraction, so the default
  // seed exercises each form a usage value can take.
  const City cities[] = {
      {"Munich",
       "munich-edge-01",
       {48.1351, 11.5820},
       254,
       "EU.large",
       "127.0.0.1:50052",
       "  city: München\n",
       3,
       {{"cpu", int64_t{4}}, {"memory", std::string("16Gi")}, {"gpu", false}, {"disk", int64_t{1000000}}}},
      {"Lisbon",
       "lisbon-edge-01",
       {38.7223, -9.1393},
       62,
       "EU.medium",
       "127.0.0.1:50053",
       "",
       1,
       {{"cpu", int64_t{2}}, {"memory", std::string("8Gi")}, {"gpu", true}, {"load", 0.25}}},
  };
  constexpr const char* kOperator = "MarveskOP";
  std::vector<CloudletSeed> out;
  for (const City& c : cities) {
    CloudletSeed& seed = out.emplace_back();
    seed.Cloudlet.Key = {kOperator, c.name};
    seed.Cloudlet.Location = c.location;
    seed.Cloudlet.IpSupport = "IpSupportDynamic";
    seed.Cloudlet.NumDynamicIps = c.dynamicIps;
    seed.Cloudlet.State = "CloudletStateReady";
    seed.Cloudlet.Flavor = {c.flavor};
    seed.Cloudlet.PhysicalName = c.physicalName;
    seed.Cloudlet.Region = "EU";
    seed.Cloudlet.NotifySrvAddr = c.notifyAddr;
    // The third placeholder has no line break after it, since the extra metadata brings its own.
    // Lisbon's empty text therefore leaves no blank line before "spec:".
    seed.Manifest = fmt::format(
        "apiVersion: v1\n"
        "kind: CloudletManifest\n"
        "metadata:\n"
        "  name: {}\n"
        "  operator: {}\n"
        "{}"
        "spec:\n"
        "  platform: kubernetes\n"
        "  nodes: {}\n",
        c.physicalName, kOperator, c.moreMetadata, c.nodes);
    seed.Usage = c.usage;
  }
  return out;
}

}  // namespace tolvane::emulator
