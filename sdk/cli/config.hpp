#pragma once
// The contexts file of vexlo: named controllers with their region and how to
// authenticate, read with a check of who can read it and written atomically.

#include "tolvane/v2/error.hpp"

#include <map>
#include <string>

namespace vexlo {

struct ContextEntry {
  std::string URL;
  std::string Region;
  std::string Username;
  std::string Token;  // a secret: the file that holds one must be readable by its owner alone
};

struct Config {
  std::string CurrentContext;
  std::map<std::string, ContextEntry> Contexts;
};

// $XDG_CONFIG_HOME/vexlo/config.json, else $HOME/.config/vexlo/config.json.
[[nodiscard]] std::string ConfigPath();

// The file at path; an empty Config when there is none. A file that holds a
// token and that the group or others may read is refused with how to fix it.
[[nodiscard]] tolvane::Result<Config> LoadConfig(const std::string& path);

// Writes the whole file with mode 0600 to a temporary file beside it, then
// renames it over path, so a reader sees the old file or the new one, never
// a part. The directory is made (mode 0700) when missing.
[[nodiscard]] tolvane::Error SaveConfig(const std::string& path, const Config& config);

// The file's JSON, indented, with every token shown as "xxxxx".
[[nodiscard]] tolvane::Result<std::string> ViewConfig(const Config& config);

}  // namespace vexlo
