// The emulator's store: its state in memory and the controller's operations
// on it, each change written to the state file first when one is kept
// (store_load.cpp loads, seeds and resets it).

#include "emulator/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>

#include "emulator/state_file.hpp"

namespace tolvane::emulator {

namespace {

// An empty filter field matches anything.
bool matches(const std::string& filter, const std::string& value) { return filter.empty() || filter == value; }

// An all-empty filter key matches every app; a field that is set must match exactly, case
// included.
bool matchesAppKey(const AppKey& f, const AppKey& k) {
  return matches(f.Organization, k.Organization) && matches(f.Name, k.Name) && matches(f.Version, k.Version);
}

bool matchesCloudletKey(const CloudletKey& f, const CloudletKey& k) {
  return matches(f.Organization, k.Organization) && matches(f.Name, k.Name);
}

// Only the instance key and the app key filter. Other fields set in the filter, such as a state,
// have no effect.
bool matchesInstance(const AppInstance& f, const AppInstance& i) {
  return matches(f.Key.Organization, i.Key.Organization) && matches(f.Key.Name, i.Key.Name) &&
         matchesCloudletKey(f.Key.CloudletKey, i.Key.CloudletKey) && matchesAppKey(f.AppKey, i.AppKey);
}

// The parameter is unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Looks up the exact key, with no wildcards, and does not add a missing region. The pointer goes
// into the region's vector: it holds only while the caller has the lock and nothing is added to or
// erased from Instances.
StoredInstance* findInstance(Regions& regions, const std::string& region, const AppInstanceKey& key) {
  auto it = regions.find(region);
  if (it == regions.end()) return nullptr;
  for (StoredInstance& i : it->second.Instances) {
    if (i.Record.Key == key) return &i;
  }
  return nullptr;
}

}  // namespace

// UTC time with as much of the fraction as is needed, up to nanoseconds.
std::string NowRFC3339() {
  const auto now = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A whole second gets no dot. The check also ends the loop below, which needs a digit other than
  // zero to stop at.
  if (auto frac = ns % 1'000'000'000; frac != 0) {
    // Padding to nine digits keeps the place value: 1,500,000 ns becomes "001500000" and then
    // ".0015", where unpadded digits would read as ".15".
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

// An instance becomes ready when both the poll count and the delay are reached. A list of states
// that is not empty takes the place of that rule in what view reports.
Store::Store(int readyAfterPolls, std::chrono::nanoseconds readyAfterDelay, std::vector<std::string> states)
    : readyAfterPolls_(readyAfterPolls), readyAfterDelay_(readyAfterDelay), states_(std::move(states)) {}

// Writes a change to the file, if one is kept. An empty result means go on; an Outcome is the
// refusal to return to the client. Callers that must not serve an unkept change call this before
// they touch the records in memory, so a failed write leaves those as they were.
std::optional<Outcome> Store::keep(const Change& change) {
  if (file_ == nullptr) return std::nullopt;
  Error err = file_->Transaction([&]() -> Error {
    // The counter goes into the same transaction as the record. If it were saved separately, a
    // crash in between could let a restart hand out an identifier already in use.
    if (auto e = change(*file_)) return e;
    return file_->SetNextID(nextID_);
  });
  if (!err) return std::nullopt;
  return Outcome{500, "cannot keep the change in the state file: " + err.Message(), {}};
}

// The whole URL is lowercased, so Munich appears as munich, and keys that differ only in case get
// the same URL. The .invalid domain is reserved and never resolves.
std::string Store::ingressURL(const AppInstanceKey& k) {
  return lower(fmt::format("https://{}.{}.{}.edge.invalid", k.Name, k.CloudletKey.Name, k.CloudletKey.Organization));
}

// A cloudlet with a known key is replaced in its place, so the order of the list stays; a new one
// goes to the end. A missing region is made. The caller holds the lock.
void Store::putCloudlet(Regions& regions, CloudletSeed seed) {
  auto& list = regions[seed.Cloudlet.Region].Cloudlets;
  for (CloudletSeed& c : list) {
    if (c.Cloudlet.Key == seed.Cloudlet.Key) {
      c = std::move(seed);
      return;
    }
  }
  list.push_back(std::move(seed));
}

// Checks, keeps and adds under one lock, so two requests for the same key cannot both find it
// free.
Outcome Store::CreateApp(const std::string& region, App app) {
  if (app.Key.Organization.empty() || app.Key.Name.empty()) {
    return {400, "app key needs an organization and a name", {}};
  }
  std::lock_guard lock(mu_);
  Region& r = regions_[region];
  for (const App& a : r.Apps) {
    if (a.Key == app.Key) {
      return {400,
              fmt::format("app {}/{} version {} already exists", app.Key.Organization, app.Key.Name, app.Key.Version),
              {}};
    }
  }
  // The message, identifier and times are the store's to set; whatever the client sent in them is
  // overwritten.
  app.Message.clear();
  // The number is hexadecimal with at least eight digits: 10 gives app-0000000a. Apps and
  // instances draw on one counter, so their numbers interleave. If the write below is refused, the
  // number is skipped, not reused.
  app.GlobalID = fmt::format("app-{:08x}", nextID_++);
  app.CreatedAt = NowRFC3339();
  app.UpdatedAt = app.CreatedAt;
  if (auto refused = keep([&](StateFile& f) { return f.PutApp(StateFile::Live, region, app); })) return *refused;
  r.Apps.push_back(std::move(app));
  return {};
}

// Returns copies in the order the apps were added, usable after the lock is released. An unknown
// region gives an empty list, not an error.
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
  if (key.Organization.empty() || key.Name.empty()) return {400, "app key needs an organization and a name", {}};
  std::lock_guard lock(mu_);
  auto it = regions_.find(region);
  if (it == regions_.end()) return {404, "app not found", {}};
  Region& r = it->second;
  auto app = std::find_if(r.Apps.begin(), r.Apps.end(), [&](const App& a) { return a.Key == key; });
  if (app == r.Apps.end()) return {404, "app not found", {}};
  // The version counts as well: instances of version 1 do not stop version 2 from being deleted.
  // Only this region's instances are looked at.
  const auto inUse = std::count_if(r.Instances.begin(), r.Instances.end(),
                                   [&](const StoredInstance& i) { return i.Record.AppKey == key; });
  if (inUse > 0) {
    return {400,
            fmt::format("app {}/{} version {} is in use by {} app instance(s)", key.Organization, key.Name, key.Version,
                        inUse),
            {}};
  }
  // The iterator found above is still valid afterwards, because the lock is held and the write
  // does not touch r.Apps.
  if (auto refused = keep([&](StateFile& f) { return f.DeleteApp(region, key); })) return *refused;
  r.Apps.erase(app);
  return {};
}

// The app and the cloudlet must both exist in the same region as the new instance. The checks run
// in that order, so a request that lacks both is told about the app.
Outcome Store::CreateAppInst(const std::string& region, AppInstance inst, AppInstance* created) {
  const auto& k = inst.Key;
  if (k.Organization.empty() || k.Name.empty() || k.CloudletKey.Organization.empty() || k.CloudletKey.Name.empty()) {
    return {400, "app instance key needs an organization, a name and a cloudlet key", {}};
  }
  std::lock_guard lock(mu_);
  Region& r = regions_[region];
  auto app = std::find_if(r.Apps.begin(), r.Apps.end(), [&](const App& a) { return a.Key == inst.AppKey; });
  if (app == r.Apps.end()) {
    return {400,
            fmt::format("app {}/{} version {} not found in region {}", inst.AppKey.Organization, inst.AppKey.Name,
                        inst.AppKey.Version, region),
            {}};
  }
  auto cloudlet = std::find_if(r.Cloudlets.begin(), r.Cloudlets.end(),
                               [&](const CloudletSeed& c) { return c.Cloudlet.Key == k.CloudletKey; });
  if (cloudlet == r.Cloudlets.end()) {
    return {
        400,
        fmt::format("cloudlet {}/{} not found in region {}", k.CloudletKey.Organization, k.CloudletKey.Name, region),
        {}};
  }
  for (const StoredInstance& i : r.Instances) {
    if (i.Record.Key == k) {
      return {400,
              fmt::format("app instance {}/{} already exists on cloudlet {}/{}", k.Organization, k.Name,
                          k.CloudletKey.Organization, k.CloudletKey.Name),
              {}};
    }
  }
  inst.Message.clear();
  // Location and default flavor are copied now; replacing the cloudlet later does not change
  // instances already made.
  inst.CloudletLoc = cloudlet->Cloudlet.Location;
  if (inst.Flavor.Name.empty()) inst.Flavor = app->DefaultFlavor;
  inst.UniqueID = fmt::format("appinst-{:08x}", nextID_++);
  // k refers into inst, so this has to come before inst is moved into the entry below, which
  // leaves the key's strings unspecified.
  inst.IngressURL = ingressURL(k);
  inst.CreatedAt = NowRFC3339();
  inst.UpdatedAt = inst.CreatedAt;
  StoredInstance entry;
  entry.Record = std::move(inst);
  // The steady clock measures the delay, so setting the system time does not make an instance
  // ready early or late.
  entry.Created = std::chrono::steady_clock::now();
  // Not a poll, but with zero polls and no delay required the instance is ready at once, and is
  // kept and returned that way.
  advance(entry, entry.Created, false);
  if (auto refused = keep([&](StateFile& f) { return f.PutInstance(StateFile::Live, region, entry); })) {
    return *refused;
  }
  // The caller's copy is made before entry is moved into the list.
  if (created != nullptr) *created = view(entry);
  r.Instances.push_back(std::move(entry));
  return {};
}

// Counts a poll if this is one, then applies the readiness rule. With two polls and no delay
// required, the first leaves the instance Creating and the second makes it Ready. Ready is never
// taken back here. It works on the instance passed in, which may be a copy.
void Store::advance(StoredInstance& inst, SteadyTime now, bool poll) const {
  if (poll) ++inst.Polls;
  if (!inst.Ready && inst.Polls >= readyAfterPolls_ && now - inst.Created >= readyAfterDelay_) inst.Ready = true;
}

// The record with the state to report: one set by hand comes first, then the list of states, then
// readiness. Record.State itself is not consulted.
AppInstance Store::view(const StoredInstance& inst) const {
  AppInstance out = inst.Record;
  if (inst.FixedState) {
    out.State = *inst.FixedState;
  } else if (!states_.empty()) {
    // Before its first poll an instance reports what that poll will.
    const auto poll = static_cast<size_t>(std::max(inst.Polls, 1));
    // With three states, 0 or 1 polls give the first, 2 the second, and 3 or more the third. The
    // lower bound of 1 keeps the index from going below zero.
    out.State = states_[std::min(poll, states_.size()) - 1];
  } else {
    out.State = inst.Ready ? "Ready" : "Creating";
  }
  return out;
}

// True once more polls cannot change what view reports. It follows the same order of cases as
// view, and the two must be changed together.
bool Store::settled(const StoredInstance& inst) const {
  if (inst.FixedState) return true;
  if (!states_.empty()) return static_cast<size_t>(inst.Polls) >= states_.size();
  return inst.Ready;
}

// Listing is also the poll that moves instances on, so this method is not const. An unknown region
// or a filter that matches nothing is a success with nothing found.
Outcome Store::ShowAppInst(const std::string& region, const AppInstance& filter, std::vector<AppInstance>* found) {
  std::lock_guard lock(mu_);
  auto it = regions_.find(region);
  if (it == regions_.end()) return {};
  const auto now = std::chrono::steady_clock::now();
  // Polls are kept only while they can still change what an instance reports.
  std::vector<const StoredInstance*> progressed;
  for (StoredInstance& i : it->second.Instances) {
    if (!matchesInstance(filter, i.Record)) continue;
    // Asked before advance. The poll that makes an instance Ready also settles it, so asking
    // afterwards would leave out the very change that has to be kept.
    if (file_ != nullptr && !settled(i)) progressed.push_back(&i);
    advance(i, now, true);
    found->push_back(view(i));
  }
  if (progressed.empty()) return {};
  // The polls of one request go into a single transaction, and a request that moved nothing on
  // writes nothing. The pointers stay good because Instances does not change under the lock.
  if (auto refused = keep([&](StateFile& f) -> Error {
        for (const StoredInstance* i : progressed) {
          if (auto err = f.PutInstance(StateFile::Live, region, *i)) return err;
        }
        return {};
      })) {
    // The list was filled before the write, so it is emptied again to keep a refused request from
    // returning instances.
    found->clear();
    return *refused;
  }
  return {};
}

Outcome Store::RefreshAppInst(const std::string& region, const AppInstance& filter,
                              std::vector<AppInstanceKey>* refreshed) {
  // An empty organization would refresh every instance of the region; a
  // client that means one instance never sends that.
  if (filter.Key.Organization.empty()) return {400, "app instance key needs an organization", {}};
  std::lock_guard lock(mu_);
  auto it = regions_.find(region);
  if (it == regions_.end()) return {404, "app instance not found", {}};
  // One time for the whole request, so the instances it refreshes share the same UpdatedAt.
  const std::string now = NowRFC3339();
  std::vector<StoredInstance*> matched;
  for (StoredInstance& i : it->second.Instances) {
    if (matchesInstance(filter, i.Record)) matched.push_back(&i);
  }
  // Unlike ShowAppInst, a refresh that matches nothing is an error.
  if (matched.empty()) return {404, "app instance not found", {}};
  if (auto refused = keep([&](StateFile& f) -> Error {
        for (const StoredInstance* i : matched) {
          // The new time is written from a copy. The served records get it after the transaction
          // has succeeded, so a refusal halfway through changes none of them.
          StoredInstance copy = *i;
          copy.Record.UpdatedAt = now;
          if (auto err = f.PutInstance(StateFile::Live, region, copy)) return err;
        }
        return {};
      })) {
    return *refused;
  }
  for (StoredInstance* i : matched) {
    i->Record.UpdatedAt = now;
    if (refreshed != nullptr) refreshed->push_back(i->Record.Key);
  }
  return {};
}

// Needs the full key, as an empty field is no wildcard here. The app of the instance stays.
Outcome Store::DeleteAppInst(const std::string& region, const AppInstanceKey& key) {
  if (key.Organization.empty() || key.Name.empty() || key.CloudletKey.Organization.empty() ||
      key.CloudletKey.Name.empty()) {
    return {400, "app instance key needs an organization, a name and a cloudlet key", {}};
  }
  std::lock_guard lock(mu_);
  auto it = regions_.find(region);
  if (it == regions_.end()) return {404, "app instance not found", {}};
  auto& list = it->second.Instances;
  auto inst = std::find_if(list.begin(), list.end(), [&](const StoredInstance& i) { return i.Record.Key == key; });
  if (inst == list.end()) return {404, "app instance not found", {}};
  if (auto refused = keep([&](StateFile& f) { return f.DeleteInstance(region, key); })) return *refused;
  list.erase(inst);
  return {};
}

// Filters by key alone and returns only the Cloudlet part of each seed; FindCloudlet gives the
// whole seed.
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

// The key must match exactly. The result is a copy, so it can be used without the lock.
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
  // A test hook: a cloudlet that cannot be kept is still served.
  (void)keep([&](StateFile& f) { return f.PutCloudlet(StateFile::Live, seed); });
  // Moved only now, since the write above still reads seed.
  putCloudlet(regions_, std::move(seed));
}

// Sets the state by hand. From then on view reports it whatever the polls or the delay say. The
// text is taken as it comes, without a check against known states.
Outcome Store::SetInstanceState(const std::string& region, const AppInstanceKey& key, const std::string& state,
                                AppInstance* updated) {
  std::lock_guard lock(mu_);
  StoredInstance* inst = findInstance(regions_, region, key);
  if (inst == nullptr) return {404, "app instance not found", {}};
  // The change is made on a copy that replaces the instance once it is kept, so a refusal leaves
  // the old state served.
  StoredInstance next = *inst;
  next.FixedState = state;
  if (auto refused = keep([&](StateFile& f) { return f.PutInstance(StateFile::Live, region, next); })) {
    return *refused;
  }
  *inst = std::move(next);
  if (updated != nullptr) *updated = view(*inst);
  return {};
}

// Time counts here but the question is not a poll: an instance that still needs one stays Creating
// however long it waits.
std::optional<std::string> Store::InstanceState(const std::string& region, const AppInstanceKey& key) {
  std::lock_guard lock(mu_);
  StoredInstance* inst = findInstance(regions_, region, key);
  if (inst == nullptr) return std::nullopt;
  advance(*inst, std::chrono::steady_clock::now(), false);
  return view(*inst).State;
}

// Copies of the keys in the order the apps were added; empty for an unknown region, which is not
// created by asking.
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
    for (const StoredInstance& i : it->second.Instances) out.push_back(i.Record.Key);
  }
  return out;
}

// The state at one moment, copied under the lock. Advancing the copies lets elapsed time show
// without marking the served instances or counting a poll.
Regions Store::Snapshot() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  Regions out = regions_;
  for (auto& [name, region] : out) {
    for (StoredInstance& i : region.Instances) {
      advance(i, now, false);
      // Written into the record because the reported state is otherwise worked out only in view,
      // and a reader of the snapshot would see the stored field instead.
      i.Record.State = view(i).State;
    }
  }
  return out;
}

}  // namespace tolvane::emulator
