// The store's state as a whole: the records of a seed or a load added to
// it, the seed it returns to on a reset, and the state file taking over.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <tuple>

#include "emulator/state_file.hpp"
#include "emulator/store.hpp"

namespace tolvane::emulator {

namespace {

// Where each instance of the regions stands in its region's list, by region
// and key, so that a load of many instances finds the held ones at once.
class InstanceIndex {
 public:
  // Keeps positions, not pointers, because a push_back may move a region's instances; a position
  // stays right as long as the list only grows. The index copies the keys held at this moment, so
  // later additions must come through Add.
  explicit InstanceIndex(const Regions& regions) {
    for (const auto& [name, r] : regions) {
      for (std::size_t i = 0; i < r.Instances.size(); ++i) at_.emplace(id(name, r.Instances[i].Record.Key), i);
    }
  }
  [[nodiscard]] StoredInstance* Find(Regions& regions, const std::string& region, const AppInstanceKey& key) const {
    auto it = at_.find(id(region, key));
    return it == at_.end() ? nullptr : &regions.at(region).Instances[it->second];
  }
  void Add(const std::string& region, const AppInstanceKey& key, std::size_t position) {
    at_.emplace(id(region, key), position);
  }

 private:
  using ID = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  static ID id(const std::string& region, const AppInstanceKey& k) {
    return {region, k.Organization, k.Name, k.CloudletKey.Organization, k.CloudletKey.Name};
  }
  std::map<ID, std::size_t> at_;
};

}  // namespace

void Store::noteID(const std::string& id) {
  // Identifiers loaded in the form the emulator gives them push the counter
  // past them, so that none is given twice.
  for (std::string_view prefix : {"app-", "appinst-"}) {
    if (id.size() <= prefix.size() || id.compare(0, prefix.size(), prefix) != 0) continue;
    uint64_t n = 0;
    const char* first = id.data() + prefix.size();
    const char* last = id.data() + id.size();
    auto [end, ec] = std::from_chars(first, last, n, 16);
    // Only a suffix that is hexadecimal to its last character counts: "app-0000001f" gives n = 31
    // and moves nextID_ to at least 32, while "app-12xy" changes nothing. Apps and instances draw
    // from this one counter. UINT64_MAX is left out because n + 1 would wrap to 0.
    if (ec == std::errc() && end == last && n >= nextID_ && n != UINT64_MAX) nextID_ = n + 1;
  }
}

// Call it with mu_ held. It changes `into` and nextID_ as it goes, even when it ends with 400, so
// the callers hand it regions they can discard and put nextID_ back themselves. A bad instance is
// noted and skipped, so that one call gathers the problems of all records.
Outcome Store::load(Regions& into, const std::vector<SeedRecord>& records) {
  const std::string now = NowRFC3339();
  const SteadyTime steadyNow = std::chrono::steady_clock::now();
  Outcome out;
  auto problem = [&](const SeedRecord& r, std::string message) {
    out.Problems.push_back({r.Where, std::move(message)});
  };
  // Cloudlets, then apps, then instances, so that a record may come before
  // what it needs.
  for (const SeedRecord& r : records) {
    if (r.Of != SeedRecord::Kind::Cloudlet) continue;
    CloudletSeed c = r.Cloudlet;
    c.Cloudlet.Region = r.Region;
    putCloudlet(into, std::move(c));
  }
  for (const SeedRecord& r : records) {
    if (r.Of != SeedRecord::Kind::App) continue;
    auto& apps = into[r.Region].Apps;
    auto held = std::find_if(apps.begin(), apps.end(), [&](const App& a) { return a.Key == r.App.Key; });
    App a = r.App;
    // An identifier given in the record wins, then the one of the app being replaced, then a new
    // one from the counter, such as app-0000002a for 42.
    if (a.GlobalID.empty()) a.GlobalID = held != apps.end() ? held->GlobalID : fmt::format("app-{:08x}", nextID_++);
    if (a.CreatedAt.empty()) a.CreatedAt = held != apps.end() ? held->CreatedAt : now;
    if (a.UpdatedAt.empty()) a.UpdatedAt = held != apps.end() ? now : a.CreatedAt;
    noteID(a.GlobalID);
    if (held != apps.end()) {
      *held = std::move(a);
    } else {
      apps.push_back(std::move(a));
    }
  }
  // The index also takes in the instances added below, so a key that occurs twice in one load ends
  // as one instance, the later record's.
  InstanceIndex held(into);
  for (const SeedRecord& r : records) {
    if (r.Of != SeedRecord::Kind::AppInstance) continue;
    Region& region = into[r.Region];
    const AppInstance& in = r.Instance;
    const auto& k = in.Key;
    auto app = std::find_if(region.Apps.begin(), region.Apps.end(), [&](const App& a) { return a.Key == in.AppKey; });
    auto cloudlet = std::find_if(region.Cloudlets.begin(), region.Cloudlets.end(),
                                 [&](const CloudletSeed& c) { return c.Cloudlet.Key == k.CloudletKey; });
    if (app == region.Apps.end()) {
      problem(r, fmt::format("app {}/{} version {} not found in region {}", in.AppKey.Organization, in.AppKey.Name,
                             in.AppKey.Version, r.Region));
    }
    if (cloudlet == region.Cloudlets.end()) {
      problem(r, fmt::format("cloudlet {}/{} not found in region {}", k.CloudletKey.Organization, k.CloudletKey.Name,
                             r.Region));
    }
    if (app == region.Apps.end() || cloudlet == region.Cloudlets.end()) continue;
    StoredInstance* before = held.Find(into, r.Region, k);
    StoredInstance e;
    e.Record = in;
    e.Record.State.clear();
    // The stored Record.State stays empty; a given state is held in FixedState. As `e` starts
    // fresh, replacing an instance without giving a state drops the one fixed before.
    if (!in.State.empty()) e.FixedState = in.State;
    AppInstance& rec = e.Record;
    if (rec.UniqueID.empty()) {
      rec.UniqueID = before != nullptr ? before->Record.UniqueID : fmt::format("appinst-{:08x}", nextID_++);
    }
    if (rec.IngressURL.empty()) rec.IngressURL = ingressURL(k);
    // Latitude and longitude both 0 count as not given, so an instance cannot be loaded at exactly
    // 0, 0 unless its cloudlet is there.
    if (rec.CloudletLoc.Latitude == 0 && rec.CloudletLoc.Longitude == 0) rec.CloudletLoc = cloudlet->Cloudlet.Location;
    if (rec.Flavor.Name.empty()) rec.Flavor = app->DefaultFlavor;
    if (rec.CreatedAt.empty()) rec.CreatedAt = before != nullptr ? before->Record.CreatedAt : now;
    if (rec.UpdatedAt.empty()) rec.UpdatedAt = before != nullptr ? now : rec.CreatedAt;
    noteID(rec.UniqueID);
    // Readiness is timed on the steady clock from this load, whatever CreatedAt says.
    e.Created = steadyNow;
    advance(e, steadyNow, false);
    if (before != nullptr) {
      *before = std::move(e);
    } else {
      held.Add(r.Region, k, region.Instances.size());
      region.Instances.push_back(std::move(e));
    }
  }
  if (!out.Problems.empty()) {
    out.Status = 400;
    out.Message = "the manifest cannot be loaded";
  }
  return out;
}

Outcome Store::Load(const std::vector<SeedRecord>& records) {
  std::lock_guard lock(mu_);
  // The records go into a copy, which replaces regions_ only after the state file, if one is kept,
  // has taken it; a refusal at either step leaves the held state as it was.
  Regions next = regions_;
  const uint64_t id = nextID_;
  Outcome o = load(next, records);
  if (o.Status == 200) {
    if (auto refused = keep([&](StateFile& f) { return f.WriteAll(StateFile::Live, next); })) o = *refused;
  }
  if (o.Status != 200) {
    nextID_ = id;
    return o;
  }
  regions_ = std::move(next);
  return o;
}

Outcome Store::Seed(const std::vector<SeedRecord>& records) {
  std::lock_guard lock(mu_);
  // Starts empty, unlike Load, so an instance's app and cloudlet must be among these records.
  Regions fresh;
  const uint64_t id = nextID_;
  Outcome o = load(fresh, records);
  if (o.Status == 200) {
    if (auto refused = keep([&](StateFile& f) -> Error {
          if (auto err = f.WriteAll(StateFile::Live, fresh)) return err;
          return f.WriteAll(StateFile::Seed, fresh);
        })) {
      o = *refused;
    }
  }
  if (o.Status != 200) {
    nextID_ = id;
    return o;
  }
  regions_ = fresh;
  seed_ = std::move(fresh);
  return o;
}

Outcome Store::Reset() {
  std::lock_guard lock(mu_);
  Regions next = seed_;
  const SteadyTime now = std::chrono::steady_clock::now();
  for (auto& [name, region] : next) {
    // The readiness delay starts over at the reset; otherwise an instance seeded long ago could
    // turn Ready at once.
    for (StoredInstance& i : region.Instances) i.Created = now;
  }
  if (auto refused = keep([&](StateFile& f) { return f.WriteAll(StateFile::Live, next); })) return *refused;
  regions_ = std::move(next);
  return {};
}

Error Store::Keep(StateFile& file, bool fromFile) {
  std::lock_guard lock(mu_);
  if (fromFile) {
    Regions live, seed;
    uint64_t nextID = 1;
    // Read into locals, so a failed read leaves the held state unchanged.
    if (auto err = file.Read(live, seed, nextID)) return err;
    regions_ = std::move(live);
    seed_ = std::move(seed);
    nextID_ = nextID;
  } else if (auto err = file.Transaction([&]() -> Error {
               if (auto e = file.WriteAll(StateFile::Live, regions_)) return e;
               if (auto e = file.WriteAll(StateFile::Seed, seed_)) return e;
               return file.SetNextID(nextID_);
             })) {
    return err;
  }
  // Set last, so a failure above attaches no file. Only the address is kept: the file must outlive
  // its use here.
  file_ = &file;
  return {};
}

}  // namespace tolvane::emulator
