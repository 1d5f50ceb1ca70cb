// Reading -f records and manifests through the library's manifest reader.

#include "manifests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "command.hpp"
#include "files.hpp"

namespace vexlo {

using namespace tolvane;

void RefuseManifest(const Error& err) {
  // One "vexlo: " line per problem; the usage error's own prefix starts the first.
  std::string text;
  if (const auto* e = As<ManifestError>(err)) {
    for (const auto& p : e->Problems) text += (text.empty() ? "" : "\nvexlo: ") + p.String();
  }
  Usage(text.empty() ? err.Message() : text);
}

std::vector<ManifestRecord> ReadRecords(const std::string& path, ManifestKind kind) {
  const std::string name = path == "-" ? "<stdin>" : path;
  ManifestReadOptions opts;
  opts.Kind = kind;
  opts.AllowCloudlets = kind == ManifestKind::kCloudlet;
  auto m = ParseManifest(ReadFile(path), name, opts);
  if (!m) RefuseManifest(m.error());
  if (m->Records.empty()) Usage(fmt::format("{}: holds no record", name));
  std::vector<ManifestProblem> regions;
  for (const auto& r : m->Records) {
    if (!r.Region.empty() && kind != ManifestKind::kCloudlet) {
      regions.push_back({r.Where, "a record's \"region\" is for vexlo apply; this command takes --region"});
    }
  }
  if (!regions.empty()) RefuseManifest(Error(std::make_shared<ManifestError>(std::move(regions))));
  return std::move(m->Records);
}

Manifest ReadManifestFiles(const std::vector<std::string>& paths, bool recursive) {
  ManifestReadOptions opts;
  opts.Recursive = recursive;
  std::vector<std::string> files;
  std::copy_if(paths.begin(), paths.end(), std::back_inserter(files), [](const auto& p) { return p != "-"; });
  Manifest all;
  std::vector<ManifestProblem> problems;
  auto take = [&](Result<Manifest> m) {
    if (!m) {
      if (const auto* e = As<ManifestError>(m.error()))
        problems.insert(problems.end(), e->Problems.begin(), e->Problems.end());
      return;
    }
    for (auto& r : m->Records) all.Records.push_back(std::move(r));
  };
  if (files.size() != paths.size()) take(ParseManifest(ReadStdin("-f -", opts.MaxFileBytes), "<stdin>", opts));
  if (!files.empty()) take(ReadManifest(files, opts));
  if (!problems.empty()) RefuseManifest(Error(std::make_shared<ManifestError>(std::move(problems))));
  // The same record from standard input and from a file.
  if (auto err = CheckManifest(all)) RefuseManifest(err);
  if (all.Records.empty()) Usage("the manifest holds no record");
  return all;
}

}  // namespace vexlo
