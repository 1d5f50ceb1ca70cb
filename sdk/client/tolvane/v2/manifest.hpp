#pragma once
// Manifests: the App and AppInstance records of a deployment, each with its
// kind and an optional region, read from JSON or YAML files, directories and
// streams, or built in code; Plan and Apply (plan.hpp, apply.hpp) make the
// controller match one. The reader also takes Cloudlet records when asked,
// for seeding an emulator.
//
// A record is the record's wire JSON (as EncodeJSON writes it and the
// controller's lists return it) with two more keys:
//
//   {"kind": "App", "region": "EU", "key": {"organization": "kob2", "name": "web", "version": "1.0"},
//    "image_path": "nginx:1.25", "deployment": "kubernetes"}
//
// or in YAML, several records as several documents:
//
//   kind: AppInstance
//   key: {organization: kob2, name: web-eu1, cloudlet_key: {organization: MarveskOP, name: Munich}}
//   app_key: {organization: kob2, name: web, version: "1.0"}
//
// A JSON file holds one record, an array of records, or records one after
// the other (JSON lines); a YAML file one or several documents, each a record
// or a list of records. Reading checks every record before any is used: keys
// that the record does not have (with the nearest known key), a key given
// twice, values of the wrong kind (a YAML scalar is typed by its field, so
// `version: 1.0` is the text "1.0", while a quoted scalar in a number or
// boolean field is refused), a missing key part, the same record twice. All
// problems are reported together, each with its file, line and column. The
// values are then read with the rules of DecodeJSON (json.hpp), so a record
// holds exactly what DecodeJSON gives for its JSON.

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/v2/error.hpp"
#include "tolvane/v2/types.hpp"

namespace tolvane {
inline namespace v2 {

enum class ManifestKind { kApp, kAppInstance, kCloudlet };

// "App", "AppInstance" or "Cloudlet": the value of a record's "kind".
[[nodiscard]] std::string_view ManifestKindName(ManifestKind kind);

// Where a record or a problem lies in its input.
struct SourcePos {
  std::string File{};       // as given ("<stdin>" for standard input); empty for a record built in code
  std::int64_t Line = 0;    // from 1; 0 when unknown
  std::int64_t Column = 0;  // from 1, in bytes; 0 when unknown
  // "FILE: line LINE, column COLUMN" (the form of DecodeJSON's errors), "FILE"
  // without a line, or empty.
  [[nodiscard]] std::string String() const;
  bool operator==(const SourcePos&) const = default;
};

// One record of a manifest. Only the member that Kind names is used.
struct ManifestRecord {
  ManifestKind Kind = ManifestKind::kApp;
  // The region the record belongs in; empty: the region planning is given.
  // A Cloudlet's is its own Region field.
  std::string Region{};
  tolvane::App App{};
  tolvane::AppInstance AppInstance{};
  tolvane::Cloudlet Cloudlet{};
  std::optional<std::string> CloudletManifest{};  // a Cloudlet's "manifest": the text GetCloudletManifest gives
  std::optional<CloudletResourceUsage> Usage{};   // a Cloudlet's "usage": the record GetCloudletResourceUsage gives
  // The fields the record sets, as dotted paths of their wire keys in the
  // field tables' spelling ("key.name", "image_path"; a list is one field),
  // in the order given; a null value sets nothing. Empty for a record built
  // in code: planning then compares the fields that the writer writes and
  // that hold a value that is not empty.
  std::vector<std::string> Fields{};
  SourcePos Where{};  // the record's first character
};

struct Manifest {
  std::vector<ManifestRecord> Records{};

  // Appends a record built in code; an empty region is planning's region.
  ManifestRecord& Add(tolvane::App app, std::string region = {});
  ManifestRecord& Add(tolvane::AppInstance instance, std::string region = {});
};

struct ManifestProblem {
  SourcePos Where{};
  std::string Message{};  // texts from the input in double quotes, control characters escaped
  // "FILE: line LINE, column COLUMN: MESSAGE".
  [[nodiscard]] std::string String() const;
  bool operator==(const ManifestProblem&) const = default;
};

// Why a manifest cannot be used: every problem found, in the order of the
// input. Find it with As<ManifestError>(err).
class ManifestError final : public ErrorValue {
 public:
  explicit ManifestError(std::vector<ManifestProblem> problems);

  std::vector<ManifestProblem> Problems{};

  // One line per problem, as ManifestProblem::String gives it.
  [[nodiscard]] std::string Message() const override;
};

enum class ManifestFormat {
  kAuto,  // by the file's name (.json; .yaml or .yml), else JSON when the text starts with '{' or '['
  kJSON,
  kYAML,
};

// The largest manifest file read: 64 MiB. A longer one (or an endless stream
// such as /dev/zero) is refused when the bound is reached.
inline constexpr std::size_t kMaxManifestFileBytes = std::size_t{64} << 20;
// The most values (a record's keys not counted; an alias counted each time it
// is used) a manifest file may hold: 4 Mi, plenty for the records 64 MiB
// hold, and a bound on the memory that reading a hostile file takes.
inline constexpr std::size_t kMaxManifestValues = std::size_t{4} << 20;

struct ManifestReadOptions {
  ManifestFormat Format = ManifestFormat::kAuto;
  // Whether a directory may be given: its .json, .yaml and .yml files are
  // read in the order of their names. Without it a directory is a problem.
  bool Directories = true;
  // With Directories, the directories below too (symbolic links to
  // directories are not followed).
  bool Recursive = false;
  // When set, a record without "kind" is of this kind and one with another
  // kind is refused; otherwise every record needs its kind.
  std::optional<ManifestKind> Kind{};
  // Whether "kind": "Cloudlet" is admitted (the emulator's seed); a Cloudlet
  // record may also hold "manifest" and "usage".
  bool AllowCloudlets = false;
  std::size_t MaxFileBytes = kMaxManifestFileBytes;
  std::size_t MaxValues = kMaxManifestValues;
};

// Reads the files and directories named by paths ("-" is standard input),
// in order. Fails with a ManifestError naming every problem; a file that
// cannot be read is one too.
[[nodiscard]] Result<Manifest> ReadManifest(const std::vector<std::string>& paths,
                                            const ManifestReadOptions& opts = {});
// Reads one stream; name is its File in every place ("<stdin>", say).
[[nodiscard]] Result<Manifest> ReadManifest(std::istream& in, std::string_view name,
                                            const ManifestReadOptions& opts = {});
// Reads text that holds a file's contents; name is as above.
[[nodiscard]] Result<Manifest> ParseManifest(std::string_view text, std::string_view name,
                                             const ManifestReadOptions& opts = {});

// The checks of a whole manifest, for one built in code as much as for one
// read: every key part present (an App's organization, name and version; an
// AppInstance's organization, name, cloudlet and app key; a Cloudlet's
// organization and name), no record twice (the same kind, key and region, an
// empty region read as region). A ManifestError when any fails.
[[nodiscard]] Error CheckManifest(const Manifest& manifest, std::string_view region = {});

}  // namespace v2
}  // namespace tolvane

#endif  // TOLVANE_CXX20
