// The emulator's in-memory store, and the cloudlets every emulator starts with.

#include "emulator/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "emulator/emulator.hpp"

namespace tolvane::emulator {

namespace {

// An empty filter field matches anything.
bool matches(const std::string& filter, const std::string& value) { return filter.empty() || filter == value; }

bool matchesAppKey(const AppKey& f, const AppKey& k) {
  return matches(f.Organization, k.Organization) && matches(f.Name, k.Name) && matches(f.Version, k.Version);
}

bool matchesCloudletKey(const CloudletKey& f, const CloudletKey& k) {
  return matches(f.Organization, k.Organization) && matches(f.Name, k.Name);
}

bool matchesInstance(const AppInstance& f, const AppInstance& i) {
  return matches(f.Key.Organization, i.Key.Organization) && matches(f.Key.Name, i.Key.Name) &&
         matchesCloudletKey(f.Key.CloudletKey, i.Key.CloudletKey) && matchesAppKey(f.AppKey, i.AppKey);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string NowRFC3339() {
  const auto now = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (auto frac = ns % 1'000'000'000; frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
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
  const City cities[] = {
      {"Munich", "munich-edge-01", {48.1351, 11.5820}, 254, "EU.large", "127.0.0.1:50052", "  city: München\n", 3,
       {{"cpu", int64_t{4}}, {"memory", std::string("16Gi")}, {"gpu", false}, {"disk", int64_t{1000000}}}},
      {"Lisbon", "lisbon-edge-01", {38.7223, -9.1393}, 62, "EU.medium", "127.0.0.1:50053", "", 1,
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

Store::Store(int readyAfterPolls, std::chrono::nanoseconds readyAfterDelay, std::vector<std::string> states)
    : readyAfterPolls_(readyAfterPolls), readyAfterDelay_(readyAfterDelay), states_(std::move(states)) {}

Outcome Store::CreateApp(const std::string& region, App app) {
  if (app.Key.Organization.empty() || app.Key.Name.empty()) {
    return {400, "app key needs an organization and a name"};
  }
  std::lock_guard lock(mu_);
  Region& r = regions_[region];
  for (const App& a : r.Apps) {
    if (a.Key == app.Key) {
      return {400,
              fmt::format("app {}/{} version {} already exists", app.Key.Organization, app.Key.Name, app.Key.Version)};
    }
  }
  app.Message.clear();
  app.GlobalID = fmt::format("app-{:08x}", nextID_++);
  app.CreatedAt = NowRFC3339();
  app.UpdatedAt = app.CreatedAt;
  r.Apps.push_back(std::move(app));
  return {};
}

std::vector<App> Store::ShowApp(const std::string& region, const App& filter) const {
  std::lock_guard lock(mu_);
  std::vector<App> out;
  auto it = regions_.find(region);
  if (it == regions_.end()) return out;
  for (const App& a : it->second.Apps) {
    if (matchesAppKey(filter.Key, a.Key)) out.push_back(a);
  }
  return out;
}

Outcome Store::DeleteApp(const std::string& region, const AppKey& key) {
  if (key.Organization.empty() || key.Name.empty()) return {400, "app key needs an organization and a name"};
  std::lock_guard lock(mu_);
  auto it = regions_.find(region);
  if (it == regions_.end()) return {404, "app not found"};
  Region& r = it->second;
  auto app = std::find_if(r.Apps.begin(), r.Apps.end(), [&](const App& a) { return a.Key == key; });
  if (app == r.Apps.end()) return {404, "app not found"};
  const auto inUse =
      std::count_if(r.Instances.begin(), r.Instances.end(), [&](const Instance& i) { return i.Record.AppKey == key; });
  if (inUse > 0) {
    return {400, fmt::format("app {}/{} version {} is in use by {} app instance(s)", key.Organization, key.Name,
                             key.Version, inUse)};
  }
  r.Apps.erase(app);
  return {};
}

Outcome Store::CreateAppInst(const std::string& region, AppInstance inst, AppInstance* created) {
  const auto& k = inst.Key;
  if (k.Organization.empty() || k.Name.empty() || k.CloudletKey.Organization.empty() || k.CloudletKey.Name.empty()) {
    return {400, "app instance key needs an organization, a name and a cloudlet key"};
  }
  std::lock_guard lock(mu_);
  Region& r = regions_[region];
  auto app = std::find_if(r.Apps.begin(), r.Apps.end(), [&](const App& a) { return a.Key == inst.AppKey; });
  if (app == r.Apps.end()) {
    return {400, fmt::format("app {}/{} version {} not found in region {}", inst.AppKey.Organization, inst.AppKey.Name,
                             inst.AppKey.Version, region)};
  }
  auto cloudlet = std::find_if(r.Cloudlets.begin(), r.Cloudlets.end(),
                               [&](const CloudletSeed& c) { return c.Cloudlet.Key == k.CloudletKey; });
  if (cloudlet == r.Cloudlets.end()) {
    return {400, fmt::format("cloudlet {}/{} not found in region {}", k.CloudletKey.Organization, k.CloudletKey.Name,
                             region)};
  }
  for (const Instance& i : r.Instances) {
    if (i.Record.Key == k) {
      return {400, fmt::format("app instance {}/{} already exists on cloudlet {}/{}", k.Organization, k.Name,
                               k.CloudletKey.Organization, k.CloudletKey.Name)};
    }
  }
  inst.Message.clear();
  inst.CloudletLoc = cloudlet->Cloudlet.Location;
  if (inst.Flavor.Name.empty()) inst.Flavor = app->DefaultFlavor;
  inst.UniqueID = fmt::format("appinst-{:08x}", nextID_++);
  inst.IngressURL =
      lower(fmt::format("https://{}.{}.{}.edge.invalid", k.Name, k.CloudletKey.Name, k.CloudletKey.Organization));
  inst.CreatedAt = NowRFC3339();
  inst.UpdatedAt = inst.CreatedAt;
  Instance entry;
  entry.Record = std::move(inst);
  entry.Created = std::chrono::steady_clock::now();
  advance(entry, entry.Created, false);
  if (created != nullptr) *created = view(entry);
  r.Instances.push_back(std::move(entry));
  return {};
}

void Store::advance(Instance& inst, SteadyTime now, bool poll) const {
  if (poll) ++inst.Polls;
  if (!inst.Ready && inst.Polls >= readyAfterPolls_ && now - inst.Created >= readyAfterDelay_) inst.Ready = true;
}

AppInstance Store::view(const Instance& inst) const {
  AppInstance out = inst.Record;
  if (inst.FixedState) {
    out.State = *inst.FixedState;
  } else if (!states_.empty()) {
    // Before its first poll an instance reports what that poll will.
    const auto poll = static_cast<size_t>(std::max(inst.Polls, 1));
    out.State = states_[std::min(poll, states_.size()) - 1];
  } else {
    out.State = inst.Ready ? "Ready" : "Creating";
  }
  return out;
}

std::vector<AppInstance> Store::ShowAppInst(const std::string& region, const AppInstance& filter) {
  std::lock_guard lock(mu_);
  std::vector<AppInstance> out;
  auto it = regions_.find(region);
  if (it == regions_.end()) return out;
  const auto now = std::chrono::steady_clock::now();
  for (Instance& i : it->second.Instances) {
    if (!matchesInstance(filter, i.Record)) continue;
    advance(i, now, true);
    out.push_back(view(i));
  }
  return out;
}

Outcome Store::RefreshAppInst(const std::string& region, const AppInstance& filter,
                              std::vector<AppInstanceKey>* refreshed) {
  // An empty organization would refresh every instance of the region; a
  // client that means one instance never sends that.
  if (filter.Key.Organization.empty()) return {400, "app instance key needs an organization"};
  std::lock_guard lock(mu_);
  auto it = regions_.find(region);
  if (it == regions_.end()) return {404, "app instance not found"};
  const std::string now = NowRFC3339();
  int count = 0;
  for (Instance& i : it->second.Instances) {
    if (!matchesInstance(filter, i.Record)) continue;
    i.Record.UpdatedAt = now;
    if (refreshed != nullptr) refreshed->push_back(i.Record.Key);
    ++count;
  }
  if (count == 0) return {404, "app instance not found"};
  return {};
}

Outcome Store::DeleteAppInst(const std::string& region, const AppInstanceKey& key) {
  if (key.Organization.empty() || key.Name.empty() || key.CloudletKey.Organization.empty() ||
      key.CloudletKey.Name.empty()) {
    return {400, "app instance key needs an organization, a name and a cloudlet key"};
  }
  std::lock_guard lock(mu_);
  auto it = regions_.find(region);
  if (it == regions_.end()) return {404, "app instance not found"};
  auto& list = it->second.Instances;
  auto inst = std::find_if(list.begin(), list.end(), [&](const Instance& i) { return i.Record.Key == key; });
  if (inst == list.end()) return {404, "app instance not found"};
  list.erase(inst);
  return {};
}

std::vector<Cloudlet> Store::ShowCloudlet(const std::string& region, const Cloudlet& filter) const {
  std::lock_guard lock(mu_);
  std::vector<Cloudlet> out;
  auto it = regions_.find(region);
  if (it == regions_.end()) return out;
  for (const CloudletSeed& c : it->second.Cloudlets) {
    if (matchesCloudletKey(filter.Key, c.Cloudlet.Key)) out.push_back(c.Cloudlet);
  }
  return out;
}

std::optional<CloudletSeed> Store::FindCloudlet(const std::string& region, const CloudletKey& key) const {
  std::lock_guard lock(mu_);
  auto it = regions_.find(region);
  if (it == regions_.end()) return std::nullopt;
  for (const CloudletSeed& c : it->second.Cloudlets) {
    if (c.Cloudlet.Key == key) return c;
  }
  return std::nullopt;
}

void Store::AddCloudlet(CloudletSeed seed) {
  std::lock_guard lock(mu_);
  auto& list = regions_[seed.Cloudlet.Region].Cloudlets;
  for (CloudletSeed& c : list) {
    if (c.Cloudlet.Key == seed.Cloudlet.Key) {
      c = std::move(seed);
      return;
    }
  }
  list.push_back(std::move(seed));
}

bool Store::SetInstanceState(const std::string& region, const AppInstanceKey& key, const std::string& state) {
  std::lock_guard lock(mu_);
  auto it = regions_.find(region);
  if (it == regions_.end()) return false;
  for (Instance& i : it->second.Instances) {
    if (i.Record.Key == key) {
      i.FixedState = state;
      return true;
    }
  }
  return false;
}

std::optional<std::string> Store::InstanceState(const std::string& region, const AppInstanceKey& key) {
  std::lock_guard lock(mu_);
  auto it = regions_.find(region);
  if (it == regions_.end()) return std::nullopt;
  for (Instance& i : it->second.Instances) {
    if (i.Record.Key == key) {
      advance(i, std::chrono::steady_clock::now(), false);
      return view(i).State;
    }
  }
  return std::nullopt;
}

std::vector<AppKey> Store::AppKeys(const std::string& region) const {
  std::lock_guard lock(mu_);
  std::vector<AppKey> out;
  if (auto it = regions_.find(region); it != regions_.end()) {
    for (const App& a : it->second.Apps) out.push_back(a.Key);
  }
  return out;
}

std::vector<AppInstanceKey> Store::InstanceKeys(const std::string& region) const {
  std::lock_guard lock(mu_);
  std::vector<AppInstanceKey> out;
  if (auto it = regions_.find(region); it != regions_.end()) {
    for (const Instance& i : it->second.Instances) out.push_back(i.Record.Key);
  }
  return out;
}

std::vector<std::string> Store::Regions() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, region] : regions_) out.push_back(name);
  return out;
}

}  // namespace tolvane::emulator
