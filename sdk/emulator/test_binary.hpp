#pragma once
// The vexlo-emulator program for the tests that drive it: started without a
// shell on a free port with a token, its base URL read from its first line,
// requests sent to it with that token, and a directory for its files
// (testing/programs.hpp starts it and makes the directory).

#include <chrono>
#include <string>
#include <vector>

#include "emulator/test_http.hpp"
#include "testing/process.hpp"
#include "testing/programs.hpp"

namespace tolvane::emulator::test {

inline constexpr const char* kBinaryToken = "dev-token";

// Runs with --port 0 --token kBinaryToken --drain 0 (SIGTERM stops it at
// once) and the flags, in the caller's environment without the emulator's
// own variables.
class EmulatorProcess : public tolvane::testing::EmulatorProgram {
 public:
  explicit EmulatorProcess(const std::vector<std::string>& flags)
      : EmulatorProgram(VEXLO_EMULATOR_BINARY, kBinaryToken, flags) {}

  // A request to a path; GET and DELETE without a body unless one is given.
  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = {},
                 const std::string& token = kBinaryToken, const std::string& contentType = "application/json") const {
    HttpRequest r;
    r.Method = method;
    r.Token = token;
    r.ContentType = contentType;
    r.Bodyless = body.empty() && method != "PUT";
    return Send(URL + path, body, r);
  }
  [[nodiscard]] std::string State() const { return Call("GET", "/_emulator/state").Body; }
};

// The program run to its end with args, in the caller's environment without
// the emulator's own variables.
inline tolvane::testing::ProgramRun RunEmulator(std::vector<std::string> args) {
  tolvane::testing::ProcessOptions o;
  o.Args = std::move(args);
  o.Drop = tolvane::testing::EmulatorVariable;
  return tolvane::testing::RunProgram(VEXLO_EMULATOR_BINARY, o, std::chrono::seconds(30));
}

using tolvane::testing::TempDir;

}  // namespace tolvane::emulator::test
