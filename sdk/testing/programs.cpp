// The emulator program, vexlo and a temporary directory, for the tests.
#include "testing/programs.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace tolvane::testing {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp overwrites the six X's in place, so it needs this writable copy. Path is set only on
  // success.
  std::string t = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(t.data()) != nullptr) Path = t;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing out of the
  // destructor.
  if (!Path.empty()) fs::remove_all(Path, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  // A name such as "a/b.json" gets its directory "a" made first; an absolute name would replace
  // Path altogether.
  const auto p = fs::path(Path) / name;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  return p.string();
}

std::string TempDir::operator/(const std::string& name) const { return (fs::path(Path) / name).string(); }

std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WritePrivateFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

namespace {

ProcessOptions emulatorOptions(const std::string& token, const std::vector<std::string>& flags,
                               const std::map<std::string, std::string>& env) {
  ProcessOptions o;
  o.Args = {"--port", "0", "--token", token, "--drain", "0"};
  o.Args.insert(o.Args.end(), flags.begin(), flags.end());
  o.Env = env;
  o.Drop = EmulatorVariable;
  return o;
}

// The path of a log line's controller request, or "" for another line.
std::string controllerPath(const std::string& line) {
  // In "POST /api/v1/login 200" the match is at 4, the path starts at 5 and the next space is at
  // 18, so 18 - 4 - 1 = 13 characters are taken: "/api/v1/login". With no space after the path,
  // the length is huge and substr stops at the end of the line.
  const auto at = line.find(" /api/v1/");
  if (at == std::string::npos) return "";
  return line.substr(at + 1, line.find(' ', at + 1) - at - 1);
}

}  // namespace

EmulatorProgram::EmulatorProgram(const std::string& binary, const std::string& token,
                                 const std::vector<std::string>& flags, const std::map<std::string, std::string>& env)
    : process_(binary, emulatorOptions(token, flags, env)) {
  // The wait also ends when standard output closes, so a program that exits early leaves URL empty
  // without using up the ten seconds.
  if (auto line = process_.WaitForOutLine([](const std::string& l) { return !l.empty(); }, std::chrono::seconds(10))) {
    URL = line->Text;
  }
}

std::vector<std::string> EmulatorProgram::pathsSinceForget(std::size_t* end) const {
  std::vector<std::string> out;
  const auto lines = process_.ErrLines();
  // Counted on the same snapshot that is scanned below, and over all log lines, not just
  // controller requests, because forgotten_ is an index into the whole log.
  if (end != nullptr) *end = lines.size();
  for (std::size_t i = forgotten_; i < lines.size(); ++i) {
    if (auto path = controllerPath(lines[i].Text); !path.empty()) out.push_back(std::move(path));
  }
  return out;
}

std::vector<std::string> EmulatorProgram::ControllerPaths() {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return pathsSinceForget();
}

int EmulatorProgram::Count(std::string_view path) {
  const auto paths = ControllerPaths();
  return static_cast<int>(std::count(paths.begin(), paths.end(), path));
}

std::vector<std::string> EmulatorProgram::PathsUntil(const std::string& marker, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end = 0;
  // Read once before the deadline is checked, so even a zero timeout sees what is already logged.
  auto paths = pathsSinceForget(&end);
  while (std::none_of(paths.begin(), paths.end(), [&](const std::string& p) { return p.find(marker) != p.npos; }) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Each pass scans again from forgotten_ and replaces the list, so no path appears twice.
    paths = pathsSinceForget(&end);
  }
  // Calling Forget() here would read the log anew and could skip lines that came after the last
  // scan. A timeout moves the mark too.
  forgotten_ = end;
  return paths;
}

void EmulatorProgram::Forget() { forgotten_ = process_.ErrLines().size(); }

VexloProgram::VexloProgram(std::string binary) : binary_(std::move(binary)) {}

ProcessOptions VexloProgram::Options(std::vector<std::string> args, std::map<std::string, std::string> env,
                                     std::optional<std::string> in) const {
  ProcessOptions o;
  o.Args = std::move(args);
  o.Env = std::move(env);
  // Set after env is copied, so these two win over the caller's values.
  o.Env["XDG_CONFIG_HOME"] = home_.Path;
  o.Env["XDG_CACHE_HOME"] = home_ / "cache";
  o.Drop = VexloVariable;
  o.Stdin = std::move(in);
  return o;
}

ProgramRun VexloProgram::Run(std::vector<std::string> args, std::map<std::string, std::string> env,
                             std::optional<std::string> in) {
  return RunProgram(binary_, Options(std::move(args), std::move(env), std::move(in)), std::chrono::seconds(60));
}

}  // namespace tolvane::testing
