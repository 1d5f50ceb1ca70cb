// Planning: the manifest checked, the controller's apps and instances listed
// once per organization and region, and each record sorted by what applying
// it would do.

#include "tolvane/v2/plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "client/names.hpp"
#include "internal/manifest/compare.hpp"
#include "internal/manifest/shape.hpp"
#include "internal/types_json.hpp"

namespace tolvane {
// Builds the plan that an apply or a delete then carries out, and itself sends nothing but list
// calls. MakePlan and MakeDeletePlan each take one Planner through Check, List and then ForApply
// or ForDelete, in that order: List sends calls only for a manifest that passed Check, and the
// last step reads the state_ that List filled. Records and controller objects meet through string
// ids made of the region and the key. Problems with the manifest collect in problems_ and come
// back together as one ManifestError, while a failed list call comes back as its own error with
// context.
inline namespace v2 {
namespace {

namespace m = internal::manifest;

// The NUL between the parts keeps different keys apart: organization "ab" with name "c" must not
// give the same id as "a" with "bc". The region is part of the id, so one key in two regions is
// two apps.
std::string appID(const std::string& region, const AppKey& k) {
  return region + '\0' + k.Organization + '\0' + k.Name + '\0' + k.Version;
}
// The app's key is left out, so a record that names another app for an existing instance is
// compared with that instance, not planned as a second one.
std::string instanceID(const std::string& region, const AppInstanceKey& k) {
  return region + '\0' + k.Organization + '\0' + k.Name + '\0' + k.CloudletKey.Organization + '\0' + k.CloudletKey.Name;
}
// The fields that the controller sets, by their top-level key.
bool controllerSets(ManifestKind kind, std::string_view path) {
  // Without a dot find gives npos and the whole path is the head; "cloudlet_loc.latitude" gives
  // "cloudlet_loc", so nested fields are covered too.
  const std::string_view head = path.substr(0, path.find('.'));
  for (std::string_view k : {"message", "global_id", "created_at", "updated_at"}) {
    if (head == k) return true;
  }
  // The names below count as the controller's for an instance alone; in another kind's record a
  // field so named would be compared.
  if (kind != ManifestKind::kAppInstance) return false;
  for (std::string_view k : {"state", "unique_id", "ingress_url", "cloudlet_loc"}) {
    if (head == k) return true;
  }
  return false;
}

// Lists the fields in which the controller's record departs from the manifest's. What the manifest
// leaves unset is not compared, so an extra value on the controller is no difference.
template <typename T>
std::vector<FieldDifference> differences(const ManifestRecord& r, const T& want, const T& have) {
  std::vector<std::string> fields = r.Fields;
  // A record without a field list, such as one built in code, is compared by the fields that hold
  // a value. Leaving a field empty there does not ask for it to be cleared.
  if (fields.empty()) m::NonEmptyFields(want, "", fields);
  std::vector<FieldDifference> out;
  for (const auto& f : fields) {
    if (controllerSets(r.Kind, f)) continue;
    FieldDifference d{f, {}, {}};
    // The controller's value goes first here, matching the order of the two outputs; swapping one
    // pair alone would report every change backwards.
    if (!m::SameAt(have, want, f, d.Controller, d.Manifest)) out.push_back(std::move(d));
  }
  return out;
}

// What the controller has in the organizations and regions listed.
struct State {
  // The order lists below point into these maps. That holds because map nodes stay in place as
  // more are added; a copied State would still point into the one it was copied from.
  std::map<std::string, App> Apps;
  std::map<std::string, AppInstance> Instances;
  // In the order listed, with their regions.
  std::vector<std::pair<std::string, const App*>> AppOrder;
  std::vector<std::pair<std::string, const AppInstance*>> InstanceOrder;
  std::int64_t Calls = 0;
};

// Keeps references to its four arguments, so they must outlive it; both callers use it within a
// single call.
class Planner {
 public:
  Planner(const Context& ctx, const ClientInterface& c, const Manifest& manifest, const PlanOptions& opts)
      : ctx_(ctx), c_(c), manifest_(manifest), opts_(opts) {}

  // The manifest's own checks and its records' regions; false when it fails them.
  bool Check() {
    // This assigns problems_, so it has to come before the loop, which appends to it.
    if (auto err = CheckManifest(manifest_, opts_.Region); const auto* e = As<ManifestError>(err)) {
      problems_ = e->Problems;
    }
    // Goes through all the records even after a problem, so that one run reports them together.
    for (std::size_t i = 0; i < manifest_.Records.size(); ++i) {
      const ManifestRecord& r = manifest_.Records[i];
      if (r.Kind == ManifestKind::kCloudlet) {
        problems_.push_back({m::PlaceOf(r, i), "a Cloudlet record only seeds an emulator; it cannot be applied"});
      } else if (r.Region.empty() && opts_.Region.empty()) {
        problems_.push_back({m::PlaceOf(r, i), "the record has no region and none was given"});
      }
    }
    return problems_.empty();
  }

  // Fills state_ with what the controller holds for the manifest's organizations and regions.
  // ForApply and ForDelete would take everything for missing without it.
  Error List() {
    // A set, so many records of one organization and region cost one pair, and the calls come out
    // sorted by region and then organization.
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& r : manifest_.Records) {
      const std::string& region = regionOf(r);
      if (r.Kind == ManifestKind::kApp) pairs.emplace(region, r.App.Key.Organization);
      if (r.Kind == ManifestKind::kAppInstance) {
        pairs.emplace(region, r.AppInstance.Key.Organization);
        // The app may belong to another organization than its instance. Without this pair ForApply
        // would not find such an app and would report it as missing.
        pairs.emplace(region, r.AppInstance.AppKey.Organization);
      }
    }
    struct Listing {
      std::string Region, Org;
      bool Apps = true;
      Result<std::vector<App>> AppList;
      Result<std::vector<AppInstance>> InstanceList;
    };
    std::vector<Listing> calls;
    for (const auto& [region, org] : pairs) {
      calls.push_back({region, org, true, {}, {}});
      // Both kinds are listed for each pair, whichever record brought it in, so three pairs make
      // six calls.
      calls.push_back({region, org, false, {}, {}});
    }
    // Workers draw their index from this counter, so each slot of calls is written by one thread.
    // No lock is needed as long as calls is not resized while they run.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next++) < calls.size();) {
        Listing& l = calls[i];
        if (l.Apps) {
          l.AppList = c_.ShowApps(ctx_, AppKey{.Organization = l.Org}, l.Region);
        } else {
          l.InstanceList = c_.ShowAppInstances(ctx_, AppInstanceKey{.Organization = l.Org}, AppKey{}, l.Region);
        }
      }
    };
    // A Parallel of 0 counts as 1, and there are never more threads than calls: 8 with two calls
    // gives 2. An empty manifest gives 0, and work then returns at once.
    const std::size_t threads = std::min(std::max<std::size_t>(opts_.Parallel, 1), calls.size());
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread is a worker too.
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    // The results may be read only after the joins, which also make the other threads' writes
    // visible here.
    for (auto& t : pool) t.join();
    state_.Calls = static_cast<std::int64_t>(calls.size());
    // Errors are looked for in the order of calls, not of completion, so when several fail the
    // same one is reported whatever the timing.
    for (auto& l : calls) {
      if (l.Apps && !l.AppList) {
        return Wrapf(l.AppList.error(), "listing the apps of {} in region {}", l.Org, l.Region);
      }
      if (!l.Apps && !l.InstanceList) {
        return Wrapf(l.InstanceList.error(), "listing the instances of {} in region {}", l.Org, l.Region);
      }
    }
    // Each record once, in the order listed, though the pairs' lists may overlap.
    for (auto& l : calls) {
      if (l.Apps) {
        for (auto& a : *l.AppList) {
          // Moving a here is only a cast, so its key is still whole when the id is made. For an id
          // already present the first record stays and no second order entry is added.
          auto [it, fresh] = state_.Apps.emplace(appID(l.Region, a.Key), std::move(a));
          if (fresh) state_.AppOrder.emplace_back(l.Region, &it->second);
        }
      } else {
        for (auto& i : *l.InstanceList) {
          auto [it, fresh] = state_.Instances.emplace(instanceID(l.Region, i.Key), std::move(i));
          if (fresh) state_.InstanceOrder.emplace_back(l.Region, &it->second);
        }
      }
    }
    return {};
  }

  // Sorts each record against state_ and adds the deletions that Replace and Prune call for. List
  // must have succeeded first.
  Result<Plan> ForApply() {
    std::vector<PlanStep> apps, instances, deletes;
    std::set<std::string> manifestApps, manifestInstances, replacedApps, usedApps;
    // The ids are gathered in a pass of their own, so an instance may stand before its app in the
    // manifest.
    for (std::size_t i = 0; i < manifest_.Records.size(); ++i) {
      const ManifestRecord& r = manifest_.Records[i];
      if (r.Kind == ManifestKind::kApp) manifestApps.insert(appID(regionOf(r), r.App.Key));
      if (r.Kind == ManifestKind::kAppInstance) {
        manifestInstances.insert(instanceID(regionOf(r), r.AppInstance.Key));
        usedApps.insert(appID(regionOf(r), r.AppInstance.AppKey));
      }
    }
    // Apps are sorted before instances because the instances' loop needs replacedApps complete.
    for (std::size_t i = 0; i < manifest_.Records.size(); ++i) {
      const ManifestRecord& r = manifest_.Records[i];
      if (r.Kind != ManifestKind::kApp) continue;
      PlanStep s = step(r, i);
      const std::string id = appID(s.Region, r.App.Key);
      // An app the controller lacks skips the sorting and keeps the action a new PlanStep starts
      // with.
      if (auto it = state_.Apps.find(id); it != state_.Apps.end()) sort(s, differences(r, r.App, it->second));
      if (s.Action == PlanAction::kReplace) replacedApps.insert(id);
      apps.push_back(std::move(s));
    }
    for (std::size_t i = 0; i < manifest_.Records.size(); ++i) {
      const ManifestRecord& r = manifest_.Records[i];
      if (r.Kind != ManifestKind::kAppInstance) continue;
      PlanStep s = step(r, i);
      const std::string app = appID(s.Region, r.AppInstance.AppKey);
      // Either place will do: an app in the manifest will exist once the plan is applied, and one
      // on the controller exists already.
      if (manifestApps.count(app) == 0 && state_.Apps.count(app) == 0) {
        problems_.push_back(
            {m::PlaceOf(r, i), fmt::format("the AppInstance {} uses the app {}, which is neither in the "
                                           "manifest nor on the controller in region {}",
                                           m::Quote(m::KeyName(r.AppInstance.Key)),
                                           m::Quote(m::KeyName(r.AppInstance.AppKey)), m::Quote(s.Region))});
        continue;
      }
      if (auto it = state_.Instances.find(instanceID(s.Region, r.AppInstance.Key)); it != state_.Instances.end()) {
        sort(s, differences(r, r.AppInstance, it->second));
        // An unchanged instance must go as well when its app is deleted and created anew. One
        // already being replaced for its own differences keeps them as its explanation, without
        // this reason.
        if (replacedApps.count(app) > 0 && s.Action != PlanAction::kReplace) {
          s.Action = PlanAction::kReplace;
          s.Reason = "its app is replaced";
        }
      }
      instances.push_back(std::move(s));
    }
    // What goes although the manifest does not ask for it by name: instances
    // of a replaced app that it does not hold, then, with Prune, what it does
    // not hold at all.
    std::vector<PlanStep> appDeletes;
    for (const auto& [region, inst] : state_.InstanceOrder) {
      if (manifestInstances.count(instanceID(region, inst->Key)) > 0) continue;
      // Looks at the app the controller's instance uses now. When both grounds apply, the replaced
      // app is the reason given.
      const bool replaced = replacedApps.count(appID(region, inst->AppKey)) > 0;
      if (!replaced && !opts_.Prune) continue;
      deletes.push_back(controllerStep(region, *inst, replaced ? "its app is replaced" : "not in the manifest"));
    }
    if (opts_.Prune) {
      // Pruning reaches as far as List did: an organization or region the manifest does not name
      // was not listed, so nothing of it is deleted.
      for (const auto& [region, app] : state_.AppOrder) {
        const std::string id = appID(region, app->Key);
        if (manifestApps.count(id) > 0) continue;
        // Such an app passed the check above by being on the controller, yet pruning would remove
        // it from under the instances, so this is a problem and not a step.
        if (usedApps.count(id) > 0) {
          problems_.push_back({{},
                               fmt::format("--prune would delete the app {} in region {}, which instances of the "
                                           "manifest use: add it to the manifest",
                                           m::Quote(m::KeyName(app->Key)), m::Quote(region))});
          continue;
        }
        PlanStep s;
        s.Action = PlanAction::kDelete;
        s.Kind = ManifestKind::kApp;
        s.Region = region;
        s.App = *app;
        s.Reason = "not in the manifest";
        appDeletes.push_back(std::move(s));
      }
    }
    if (!problems_.empty()) return Unexpected(Error(std::make_shared<ManifestError>(problems_)));
    Plan plan;
    plan.ListCalls = state_.Calls;
    // Instances go before the apps they use, and apps are made before the instances that need
    // them.
    for (auto* part : {&deletes, &appDeletes, &apps, &instances}) {
      for (auto& s : *part) plan.Steps.push_back(std::move(s));
    }
    return plan;
  }

  // Presence alone decides here; differences are not looked at, and a missing record still gets a
  // step, so the plan accounts for each one.
  Plan ForDelete() {
    Plan plan;
    plan.Delete = true;
    plan.ListCalls = state_.Calls;
    for (ManifestKind kind : {ManifestKind::kAppInstance, ManifestKind::kApp}) {
      // Counts down without wrapping: the test reads i before the decrement, so the body sees size
      // - 1 down to 0, and nothing runs for an empty manifest.
      for (std::size_t i = manifest_.Records.size(); i-- > 0;) {
        const ManifestRecord& r = manifest_.Records[i];
        if (r.Kind != kind) continue;
        PlanStep s = step(r, i);
        const bool present = kind == ManifestKind::kApp
                                 ? state_.Apps.count(appID(s.Region, r.App.Key)) > 0
                                 : state_.Instances.count(instanceID(s.Region, r.AppInstance.Key)) > 0;
        s.Action = present ? PlanAction::kDelete : PlanAction::kAbsent;
        plan.Steps.push_back(std::move(s));
      }
    }
    return plan;
  }

  [[nodiscard]] Error Problems() const { return Error(std::make_shared<ManifestError>(problems_)); }

 private:
  // The record's own region wins over the option's. Check has made sure that one of them is set.
  const std::string& regionOf(const ManifestRecord& r) const { return r.Region.empty() ? opts_.Region : r.Region; }

  PlanStep step(const ManifestRecord& r, std::size_t index) const {
    PlanStep s;
    s.Kind = r.Kind;
    s.Region = regionOf(r);
    s.App = r.App;
    s.AppInstance = r.AppInstance;
    s.Record = index;
    return s;
  }

  PlanStep controllerStep(const std::string& region, const AppInstance& inst, std::string reason) const {
    PlanStep s;
    s.Action = PlanAction::kDelete;
    s.Kind = ManifestKind::kAppInstance;
    s.Region = region;
    s.AppInstance = inst;
    s.Reason = std::move(reason);
    return s;
  }

  // A record the controller has: unchanged, or differing and then left alone or replaced.
  void sort(PlanStep& s, std::vector<FieldDifference> diffs) const {
    // Without Replace a differing record is left alone as kDiffers, so replacedApps stays empty
    // and no instance is replaced on its app's account.
    s.Differences = std::move(diffs);
    if (s.Differences.empty()) {
      s.Action = PlanAction::kUnchanged;
    } else {
      s.Action = opts_.Replace ? PlanAction::kReplace : PlanAction::kDiffers;
    }
  }

  const Context& ctx_;
  const ClientInterface& c_;
  const Manifest& manifest_;
  const PlanOptions& opts_;
  std::vector<ManifestProblem> problems_;
  State state_;
};

}  // namespace

std::string_view PlanActionName(PlanAction action) {
  switch (action) {
    case PlanAction::kCreate:
      return "create";
    case PlanAction::kUnchanged:
      return "unchanged";
    case PlanAction::kDiffers:
      return "differs";
    case PlanAction::kReplace:
      return "replace";
    case PlanAction::kDelete:
      return "delete";
    case PlanAction::kAbsent:
      break;
  }
  return "absent";
}

// kDiffers does not count, since applying leaves such a record as it is.
bool Plan::HasChanges() const {
  return std::any_of(Steps.begin(), Steps.end(), [](const PlanStep& s) {
    return s.Action == PlanAction::kCreate || s.Action == PlanAction::kReplace || s.Action == PlanAction::kDelete;
  });
}

// With Replace set a differing record is kReplace, so this is false for such a plan.
bool Plan::HasDifferences() const {
  return std::any_of(Steps.begin(), Steps.end(), [](const PlanStep& s) { return s.Action == PlanAction::kDiffers; });
}

Result<Plan> MakePlan(const Context& ctx, const ClientInterface& c, const Manifest& manifest, const PlanOptions& opts) {
  Planner p(ctx, c, manifest, opts);
  if (!p.Check()) return Unexpected(p.Problems());
  if (auto err = p.List()) return Unexpected(std::move(err));
  return p.ForApply();
}

// Of the options, Replace and Prune have no effect here.
Result<Plan> MakeDeletePlan(const Context& ctx, const ClientInterface& c, const Manifest& manifest,
                            const PlanOptions& opts) {
  Planner p(ctx, c, manifest, opts);
  if (!p.Check()) return Unexpected(p.Problems());
  if (auto err = p.List()) return Unexpected(std::move(err));
  return p.ForDelete();
}

}  // namespace v2
}  // namespace tolvane
