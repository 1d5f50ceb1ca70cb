#pragma once
// -f files read with the library's manifest reader: the records of the app,
// instance and cloudlet commands (one kind, one record or several) and the
// manifests of apply, diff and delete. Any problem is a usage error that
// names every problem with its file, line and column; nothing is sent.

#include <string>
#include <vector>

#include "tolvane/v2/manifest.hpp"

namespace vexlo {

// The records of the -f file at path ("-": standard input), each of kind
// (a "kind" key, when given, must say so; a "region" is refused, as the
// command's region is its flags'); at least one.
[[nodiscard]] std::vector<tolvane::ManifestRecord> ReadRecords(const std::string& path, tolvane::ManifestKind kind);

// The manifest of the files and directories given ("-": standard input),
// their subdirectories too with recursive.
[[nodiscard]] tolvane::Manifest ReadManifestFiles(const std::vector<std::string>& paths, bool recursive);

// Refuses err (a ManifestError: one line per problem) as a usage error.
[[noreturn]] void RefuseManifest(const tolvane::Error& err);

}  // namespace vexlo
