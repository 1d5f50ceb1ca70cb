#pragma once
// The controller a command talks to: its URL, region and credentials, from
// the flags, the environment and the context, in that order.

#include <memory>
#include <string>
#include <vector>

#include "command.hpp"
#include "tolvane/v2/client.hpp"

namespace vexlo {

struct Connection {
  std::shared_ptr<tolvane::Client> Client;
  std::string Region;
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

}  // namespace vexlo
