#pragma once
// The vexlo-emulator program for the tests that drive it: started without a
// shell on a free port with a token, its base URL read from its first line,
// requests sent to it with that token, and a directory for its files.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/test_http.hpp"
#include "testing/process.hpp"

namespace tolvane::emulator::test {

inline constexpr const char* kBinaryToken = "dev-token";

class EmulatorProcess {
 public:
  // Runs with --port 0 --token kBinaryToken --drain 0 (SIGTERM stops it at
  // once) and the flags, in the caller's environment without the emulator's
  // own variables.
  explicit EmulatorProcess(const std::vector<std::string>& flags)
      : process_(VEXLO_EMULATOR_BINARY, [&] {
          tolvane::testing::ProcessOptions o;
          o.Args = {"--port", "0", "--token", kBinaryToken, "--drain", "0"};
          o.Args.insert(o.Args.end(), flags.begin(), flags.end());
          o.Drop = [](std::string_view name) { return name.rfind("VEXLO_EMULATOR_", 0) == 0; };
          return o;
        }()) {
    const auto line = process_.WaitForOutLine([](const std::string&) { return true; }, std::chrono::seconds(10));
    if (line) URL = line->Text;
  }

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

  tolvane::testing::Process& Process() { return process_; }
  std::string URL;  // empty when it did not start

 private:
  tolvane::testing::Process process_;
};

// The program run to its end with args, in the caller's environment without
// the emulator's own variables.
inline tolvane::testing::ProgramRun RunEmulator(std::vector<std::string> args) {
  tolvane::testing::ProcessOptions o;
  o.Args = std::move(args);
  o.Drop = [](std::string_view name) { return name.rfind("VEXLO_EMULATOR_", 0) == 0; };
  return tolvane::testing::RunProgram(VEXLO_EMULATOR_BINARY, o, std::chrono::seconds(30));
}

// A directory of its own under the system's temporary one, removed with all
// it holds.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "emulator-test-XXXXXX").string();
    Path = ::mkdtemp(t.data()) != nullptr ? t : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!Path.empty()) std::filesystem::remove_all(Path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes a file under the directory; its path.
  std::string Write(const std::string& name, const std::string& text) const {
    const auto p = std::filesystem::path(Path) / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  [[nodiscard]] std::string operator/(const std::string& name) const {
    return (std::filesystem::path(Path) / name).string();
  }

  std::string Path;
};

}  // namespace tolvane::emulator::test
