#pragma once
// How vexlo prints records on standard output: aligned tables (with more
// columns in the wide form), the wire JSON indented, or one key per line
// (names.hpp). The controller's text in a table is escaped.

#include "names.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/types.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vexlo {

enum class Format { kTable, kWide, kJSON, kName };

struct OutputOptions {
  Format Form = Format::kTable;
  bool NoHeaders = false;
};

// The whole text to print for a list (a JSON array with -o json) or for one
// record (a JSON object). Built in full before anything is written.
[[nodiscard]] tolvane::Result<std::string> Render(const std::vector<tolvane::App>& v, bool list, const OutputOptions& o);
[[nodiscard]] tolvane::Result<std::string> Render(const std::vector<tolvane::AppInstance>& v, bool list,
                                                  const OutputOptions& o);
[[nodiscard]] tolvane::Result<std::string> Render(const std::vector<tolvane::Cloudlet>& v, bool list,
                                                  const OutputOptions& o);
[[nodiscard]] tolvane::Result<std::string> Render(const tolvane::CloudletManifest& m, const tolvane::CloudletKey& key,
                                                  const OutputOptions& o);
[[nodiscard]] tolvane::Result<std::string> Render(const tolvane::CloudletResourceUsage& u,
                                                  const tolvane::CloudletKey& key, const OutputOptions& o);

// Writes all of text to standard output; false when that fails.
bool WriteStdout(std::string_view text);

}  // namespace vexlo
