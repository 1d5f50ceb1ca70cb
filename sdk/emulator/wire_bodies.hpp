#pragma once
// The wire form of the request bodies that carry no record: the login's and
// the admin API's fault settings (wire_read.hpp's rules; a null value is the
// same as none).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::emulator::wire {

struct LoginRequest {
  std::string Username;
  std::string Password;
};
[[nodiscard]] std::string ReadLogin(std::string_view body, LoginRequest& out);

struct FaultsRequest {  // PUT /_emulator/faults
  std::optional<double> Rate;
  std::optional<std::vector<std::string>> Kinds;
  std::optional<uint64_t> Seed;
  std::optional<std::string> Latency;
  std::optional<std::string> Stall;
  std::optional<bool> Login;
};
[[nodiscard]] std::string ReadFaultsRequest(std::string_view body, FaultsRequest& out);

}  // namespace tolvane::emulator::wire
