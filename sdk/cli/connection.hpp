#pragma once
// The controller a command talks to: its URL, region and credentials, from
// the flags, the environment and the context, in that order; a login's token
// kept in the login cache between commands.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command.hpp"
#include "config.hpp"
#include "tolvane/v2/client.hpp"

namespace vexlo {

// Keeps the token of a command's login in the login cache when the command
// ends (connection.cpp).
class LoginKeeper;

struct Connection {
  std::shared_ptr<tolvane::Client> Client;
  std::string Region;
  std::shared_ptr<LoginKeeper> Login;  // null unless the credentials are a login
};

struct ConnectOptions {
  // The command's records name their regions, so none need be given.
  bool RegionOptional = false;
  // Given to NewClient after the command line's own options.
  std::vector<tolvane::Option> ClientOptions;
};

// The Client for the command line's controller; a usage error when the
// controller, the region or the credentials are missing or refused.
[[nodiscard]] Connection Connect(const Globals& g, const ConnectOptions& opts = {});

// The controller the command line names (--url, VEXLO_BASE_URL or the
// context's URL, trailing "/" removed) and its context: none when no context
// is chosen or it is another controller's (Unused then says so, for errors).
struct Target {
  std::string URL;
  std::optional<ContextEntry> Context;
  std::string Unused;
};
[[nodiscard]] Target ChooseTarget(const Globals& g);

// The HTTP settings of the command line.
[[nodiscard]] std::shared_ptr<tolvane::HTTPClient> HTTPSettings(const Globals& g);

}  // namespace vexlo
