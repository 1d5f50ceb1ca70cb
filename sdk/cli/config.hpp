#pragma once
// The contexts file of vexlo: named controllers with their region and how to
// authenticate, trusted only as trusted_file.hpp says, changed under its lock.

#include <functional>
#include <map>
#include <string>

#include "tolvane/v2/error.hpp"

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

// The file at path; an empty Config when there is none. A file that fails the
// ownership rule, holds a token that the group or others may read, or does
// not parse is refused (IsRefused) with how to fix it.
[[nodiscard]] tolvane::Result<Config> LoadConfig(const std::string& path);

// Under the file's lock: loads it, lets change edit it, and writes the whole
// file back (WriteTrusted), so concurrent changes all land. change's error
// is returned, with nothing written.
[[nodiscard]] tolvane::Error UpdateConfig(const std::string& path,
                                          const std::function<tolvane::Error(Config&)>& change);

// The context a command uses: named by flag, else by VEXLO_CONTEXT, else the
// file's current one; empty when none is.
[[nodiscard]] std::string ChosenContext(const std::string& flag, const Config& config);

// The file's JSON, indented, with every token shown as "xxxxx".
[[nodiscard]] tolvane::Result<std::string> ViewConfig(const Config& config);

}  // namespace vexlo
