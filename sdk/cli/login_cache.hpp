#pragma once
// The login cache: the token of each login kept between runs, keyed by
// controller URL and user name, with its wall-clock expiry, in one private
// file under the rules of trusted_file.hpp. It never holds a password.

#include <optional>
#include <string>

#include "tolvane/v2/auth.hpp"
#include "tolvane/v2/error.hpp"

namespace vexlo {

// $XDG_CACHE_HOME/vexlo/tokens.json, else $HOME/.cache/vexlo/tokens.json;
// empty (no cache) when neither is set.
[[nodiscard]] std::string LoginCachePath();

// The unexpired token cached for user at url, or nullopt. A cache file that
// fails the rules or does not parse is refused (IsRefused).
[[nodiscard]] tolvane::Result<std::optional<tolvane::TokenState>> CachedLogin(const std::string& path,
                                                                              const std::string& url,
                                                                              const std::string& user);

// Under the file's lock: keeps state as the token of user at url, or drops
// that entry when state is nullopt; expired entries go too. Whether an
// entry for user at url was there before.
[[nodiscard]] tolvane::Result<bool> StoreLogin(const std::string& path, const std::string& url, const std::string& user,
                                               const std::optional<tolvane::TokenState>& state);

// Under the file's lock: drops every entry; how many there were.
[[nodiscard]] tolvane::Result<int> DropAllLogins(const std::string& path);

}  // namespace vexlo
