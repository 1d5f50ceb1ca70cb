#pragma once
// The project's programs as the tests drive them: the emulator program on a
// free port with the controller requests it logs, vexlo with a private home
// and none of the caller's VEXLO_ variables, and a temporary directory for
// their files. The tests give the binaries' paths (the build's *_BINARY
// macros). Free of GoogleTest, like process.hpp.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process.hpp"

namespace tolvane::testing {

// A directory of its own under the system's temporary one, removed with all
// it holds.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tolvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes a file under the directory, and the directories it needs; its path.
  std::string Write(const std::string& name, const std::string& text) const;
  [[nodiscard]] std::string operator/(const std::string& name) const;

  std::string Path;  // empty when it could not be made
};

// The whole of a file; empty when it cannot be read.
[[nodiscard]] std::string ReadWholeFile(const std::filesystem::path& path);

// Writes text to a file of mode 0600, as a file that holds a secret must be.
void WritePrivateFile(const std::filesystem::path& path, const std::string& text);

// The emulator program, run with --port 0 --token TOKEN --drain 0 (SIGTERM
// stops it at once) and the flags, in the caller's environment without the
// emulator's own variables (VEXLO_EMULATOR_*) but for env. Its standard
// error, the log, is kept.
class EmulatorProgram {
 public:
  EmulatorProgram(const std::string& binary, const std::string& token, const std::vector<std::string>& flags = {},
                  const std::map<std::string, std::string>& env = {});

  // The paths (from "/api/v1/" on) of the controller requests logged since
  // the start or the last Forget, in the order logged. A request's line is
  // logged once its reply is out, so they first wait a moment for the lines
  // of the replies a client already has.
  [[nodiscard]] std::vector<std::string> ControllerPaths();
  [[nodiscard]] int ControllerRequests() { return static_cast<int>(ControllerPaths().size()); }
  // How many of them went to path ("/api/v1/login").
  [[nodiscard]] int Count(std::string_view path);
  // Waits (up to timeout) for a logged controller path that holds marker,
  // which the caller sends last; the paths until then, which are forgotten.
  [[nodiscard]] std::vector<std::string> PathsUntil(const std::string& marker,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Leaves the controller requests logged so far out of what the calls above see.
  void Forget();

  ::tolvane::testing::Process& Process() { return process_; }
  std::string URL;  // its base URL, its first line; empty when it did not start

 private:
  // The paths since the last Forget; *end, when given, the log lines seen.
  [[nodiscard]] std::vector<std::string> pathsSinceForget(std::size_t* end = nullptr) const;

  ::tolvane::testing::Process process_;
  std::size_t forgotten_ = 0;  // log lines before this one are left out
};

// vexlo with its own config and cache directories (XDG_CONFIG_HOME,
// XDG_CACHE_HOME) and none of the caller's VEXLO_ variables.
class VexloProgram {
 public:
  explicit VexloProgram(std::string binary);

  // vexlo run to its end with args, env on top; its standard input is in
  // (nullopt: the caller's), closed after it.
  ProgramRun Run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                 std::optional<std::string> in = std::string());
  // What Run starts vexlo with, for starting it (or another program that
  // runs it, as script(1)) in the background.
  [[nodiscard]] ProcessOptions Options(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                                       std::optional<std::string> in = std::string()) const;

  // The private directory; XDG_CONFIG_HOME is it, XDG_CACHE_HOME its "cache".
  [[nodiscard]] const TempDir& Home() const { return home_; }
  [[nodiscard]] std::filesystem::path ConfigDir() const { return home_.Path; }
  [[nodiscard]] std::filesystem::path ConfigFile() const { return ConfigDir() / "vexlo" / "config.json"; }
  [[nodiscard]] std::filesystem::path CacheFile() const { return ConfigDir() / "cache" / "vexlo" / "tokens.json"; }
  [[nodiscard]] const std::string& Binary() const { return binary_; }

 private:
  std::string binary_;
  TempDir home_{"vexlo-home"};
};

}  // namespace tolvane::testing
