#pragma once
// The controller a command talks to: its URL, region and credentials, from
// the flags, the environment and the context, in that order.

#include <memory>
#include <string>

#include "command.hpp"
#include "tolvane/v2/client.hpp"

namespace vexlo {

struct Connection {
  std::shared_ptr<tolvane::Client> Client;
  std::string Region;
};

// The Client for the command line's controller; a usage error when the
// controller, the region or the credentials are missing or refused.
[[nodiscard]] Connection Connect(const Globals& g);

}  // namespace vexlo
