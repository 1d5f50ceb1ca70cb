// The login's and the fault settings' request bodies, read.

#include "emulator/wire_bodies.hpp"

#include "emulator/wire_read.hpp"

namespace tolvane::emulator::wire {

// Reads the login and the fault settings from JSON bodies. Both go through readBody, which demands
// a top-level object, and both refuse a key they do not know. Neither requires a key, so a missing
// one leaves its field as it was.
std::string ReadLogin(std::string_view body, LoginRequest& out) {
  return readBody(body, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    if (k == "username") return readText(e, p, out.Username);
    if (k == "password") return readText(e, p, out.Password);
    return std::nullopt;
  });
}

std::string ReadFaultsRequest(std::string_view body, FaultsRequest& out) {
  return readBody(body, [&](std::string_view k, dom::element e, const std::string& p) -> std::optional<Status> {
    // This has to come before the emplace calls below. They engage the optional first, so a null
    // rate would otherwise end up as a present 0 instead of an absent value.
    if (e.is_null() && (k == "rate" || k == "kinds" || k == "seed" || k == "latency" || k == "stall" || k == "login")) {
      return Status{};
    }
    if (k == "rate") return readDouble(e, p, out.Rate.emplace());
    if (k == "kinds") return readStrings(e, p, out.Kinds);
    if (k == "seed") {
      uint64_t seed = 0;
      // A negative number, a fraction or a text fails here; -1 and 1.5 are both refused.
      if (e.get_uint64().get(seed) != simdjson::SUCCESS) return Status("field \"seed\": expected an integer from 0");
      out.Seed = seed;
      return Status{};
    }
    if (k == "latency") return readText(e, p, out.Latency.emplace());
    if (k == "stall") return readText(e, p, out.Stall.emplace());
    if (k == "login") return readBool(e, p, out.Login.emplace());
    return std::nullopt;
  });
}

}  // namespace tolvane::emulator::wire
