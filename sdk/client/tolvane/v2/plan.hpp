#pragma once
// Planning a manifest (manifest.hpp) against the controller: what applying it
// would create, leave alone, replace or delete, read from the controller with
// list calls (one ShowApps and one ShowAppInstances per organization and
// region that the manifest names, never a call per record). Apply
// (apply.hpp) carries a plan out.
//
//   auto manifest = tolvane::ReadManifest({"deploy/"});
//   auto plan = tolvane::MakePlan(ctx, *client, *manifest, {.Region = "EU"});
//   for (const auto& s : plan->Steps) ...   // what would change, and why
//
// A record is unchanged when every field it sets equals the controller's
// (the keys given in its file; for a record built in code, the fields that
// the writer writes with a value that is not empty). Fields that the
// controller sets are never compared: "message", "global_id", "created_at",
// "updated_at", and an instance's "state", "unique_id", "ingress_url" and
// "cloudlet_loc".

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/v2/client_interface.hpp"
#include "tolvane/v2/context.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/manifest.hpp"
#include "tolvane/v2/types.hpp"

namespace tolvane {
inline namespace v2 {

enum class PlanAction {
  kCreate,     // not on the controller: created
  kUnchanged,  // on the controller as the manifest has it: left alone
  kDiffers,    // on the controller with other values: left alone (Replace changes it)
  kReplace,    // differs, or its app is replaced: deleted and created anew
  kDelete,     // deleted: not in the manifest (Prune), an instance of a replaced app, or a delete plan's record
  kAbsent,     // a delete plan's record that the controller does not have: already gone
};

// "create", "unchanged", "differs", "replace", "delete" or "absent".
[[nodiscard]] std::string_view PlanActionName(PlanAction action);

// One field that the manifest sets and the controller holds otherwise, each
// value as its wire JSON ("\"nginx:1\"", 512, {"name":"x"}).
struct FieldDifference {
  std::string Field{};  // its dotted path of wire keys: "image_path", "serverless_config.ram"
  std::string Controller{};
  std::string Manifest{};
  bool operator==(const FieldDifference&) const = default;
};

struct PlanStep {
  PlanAction Action = PlanAction::kCreate;
  ManifestKind Kind = ManifestKind::kApp;  // kApp or kAppInstance
  std::string Region{};                    // the record's region, or the one planning was given
  // The manifest's record; for a record only the controller has, the
  // controller's. Only the member that Kind names is used.
  tolvane::App App{};
  tolvane::AppInstance AppInstance{};
  std::vector<FieldDifference> Differences{};  // kDiffers and kReplace of a record that differs
  std::optional<std::size_t> Record{};         // its index in the manifest; none for what only the controller has
  // Why a step the manifest's record does not ask for itself:
  // "not in the manifest" (Prune) or "its app is replaced".
  std::string Reason{};
};

struct Plan {
  // Deletions of what the manifest does not hold come first (instances before
  // apps), then the manifest's apps, then its instances, each in manifest
  // order; a delete plan holds instances, then apps.
  std::vector<PlanStep> Steps{};
  std::int64_t ListCalls = 0;  // the list calls made to plan
  bool Delete = false;         // made by MakeDeletePlan

  // Whether applying it makes any change (a create, replace or delete).
  [[nodiscard]] bool HasChanges() const;
  // Whether a step differs and is left alone.
  [[nodiscard]] bool HasDifferences() const;
};

struct PlanOptions {
  // The region of the records that name none.
  std::string Region{};
  // A record that differs is deleted and created anew instead of left alone.
  // An app's instances go with it: those the manifest holds are created
  // again, those it does not are deleted (and shown in the plan).
  bool Replace = false;
  // The apps and instances on the controller that the manifest does not
  // hold, within the organizations and regions it names, are deleted.
  bool Prune = false;
  // The most list calls at once.
  std::size_t Parallel = 8;
};

// The plan that applying manifest with opts makes. Fails with a
// ManifestError for a manifest that cannot be applied: one that fails
// CheckManifest, a record with no region, a Cloudlet record, an instance whose
// app is neither in the manifest nor on the controller, an app that Prune
// would delete while the manifest's instances use it. Fails with the call's
// error when a list call fails.
[[nodiscard]] Result<Plan> MakePlan(const Context& ctx, const ClientInterface& c, const Manifest& manifest,
                                    const PlanOptions& opts = {});

// The plan that deletes the manifest's records: kDelete for each that the
// controller has, kAbsent for each that it does not; instances before apps,
// in reverse manifest order. Replace and Prune are not used.
[[nodiscard]] Result<Plan> MakeDeletePlan(const Context& ctx, const ClientInterface& c, const Manifest& manifest,
                                          const PlanOptions& opts = {});

}  // namespace v2
}  // namespace tolvane

#endif  // TOLVANE_CXX20
