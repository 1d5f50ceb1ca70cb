// Headless Chromium over --remote-debugging-pipe: the browser reads commands
// from its descriptor 3 and writes answers and events to its descriptor 4,
// each message a JSON text ended by a NUL byte.

#include "testing/chromium.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "emulator/wire_json.hpp"

namespace tolvane::testing {

namespace fs = std::filesystem;

// Starts a browser as a child process and exchanges NUL-terminated JSON with it over two pipes. A
// calling thread writes a command under a fresh id and waits on a condition variable, while the
// reader thread files answers by id, appends other messages to the event list and wakes the
// waiters. Answers, events and the end flag share one mutex. A failed start leaves an error text
// and no write descriptor, so later commands return at once.
std::string JSONString(std::string_view text) {
  std::string out;
  emulator::wire::AppendQuoted(out, text);
  return out;
}

std::string Chromium::Find() {
  // A variable set to nothing counts as unset; any other value is returned without checking that
  // it can be run.
  if (const char* given = std::getenv("TOLVANE_CHROMIUM"); given != nullptr && *given != '\0') return given;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  // Both names are tried in one directory before the next. An empty entry means the current
  // directory, so "/usr/bin::/bin" also tries "./chromium".
  for (std::string dir; std::getline(dirs, dir, ':');) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
  }
  return {};
}

Chromium::Chromium(const std::string& binary, int width, int height) {
  std::string dir = (fs::temp_directory_path() / "tolvane-chromium.XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    startError_ = fmt::format("cannot make a profile folder: {}", std::strerror(errno));
    return;
  }
  profile_ = dir;
  std::vector<std::string> args = {
      binary,
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--no-default-browser-check",
      // Nothing of its own on the network: no updates, sync or background requests.
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--hide-scrollbars",
      "--force-device-scale-factor=1",
      fmt::format("--window-size={},{}", width, height),
      "--user-data-dir=" + profile_,
      "--remote-debugging-pipe",
  };
  // Its sandbox does not start as root; users run it as themselves, with it.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  args.emplace_back("about:blank");
  // These pointers refer to the strings inside args, so args must not change from here on. Array
  // and log path are built before the fork because the child may not allocate memory.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string logPath = profile_ + "/stderr.log";

  int in[2], out[2];
  // The close-on-exec flag keeps these ends out of programs started elsewhere in the process; the
  // copies dup2 makes at 3 and 4 lack the flag and survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    startError_ = fmt::format("pipe: {}", std::strerror(errno));
    return;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    startError_ = fmt::format("pipe: {}", std::strerror(errno));
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec. The pipe's ends go out of the
    // way first, so that placing them at 3 and 4 cannot close one.
    const int r = ::fcntl(in[0], F_DUPFD, 10);
    const int w = ::fcntl(out[1], F_DUPFD, 10);
    const int null = ::open("/dev/null", O_RDONLY);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The parent gets no startError_ for a child that exits here; the reader thread meets the end
    // of the pipe instead and sets ended_.
    if (r < 0 || w < 0 || null < 0 || log < 0) ::_exit(127);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::dup2(r, 3);
    ::dup2(w, 4);
    ::close_range(5, ~0U, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid_ < 0) {
    startError_ = fmt::format("fork: {}", std::strerror(errno));
    ::close(in[1]);
    ::close(out[0]);
    return;
  }
  toBrowser_ = in[1];
  fromBrowser_ = out[0];
  reader_ = std::thread([this] { read(); });
}

Chromium::~Chromium() {
  if (pid_ > 0) {
    // Sent while the reader still runs, since only that thread can deliver the answer.
    if (toBrowser_ >= 0) Call("Browser.close", "{}", {}, std::chrono::seconds(5));
    // It ends once it has closed; if not, it is killed.
    int status = 0;
    bool reaped = false;
    // Up to 100 rounds of 50 ms, so about 5 seconds for the process to end by itself.
    for (int i = 0; i < 100 && !reaped; ++i) {
      reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  stopping_ = true;
  // Joined before the descriptors are closed, so the reader cannot poll a number that has been
  // closed or reused.
  if (reader_.joinable()) reader_.join();
  if (toBrowser_ >= 0) ::close(toBrowser_);
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
  // The profile goes last, when the browser can no longer write into it; the error_code overload
  // reports failure without throwing from the destructor.
  if (!profile_.empty()) {
    std::error_code ignored;
    fs::remove_all(profile_, ignored);
  }
}

Chromium::Answer Chromium::Call(std::string_view method, std::string_view params, std::string_view session,
                                std::chrono::milliseconds timeout) {
  if (toBrowser_ < 0) return {false, {}, "the browser did not start"};
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = nextID_++;
  }
  // params is pasted in as it is and must already be valid JSON; the method name is quoted here.
  // Id 1 with "Browser.close" and "{}" gives {"id":1,"method":"Browser.close","params":{}} before
  // the NUL.
  std::string message = fmt::format(R"({{"id":{},"method":{},"params":{})", id, JSONString(method), params);
  if (!session.empty()) message += fmt::format(R"(,"sessionId":{})", JSONString(session));
  message += '}';
  message += '\0';
  // A pipe may take only part of the message, so the loop drops what was sent and writes the rest.
  // mu_ is not held meanwhile, which lets the reader go on filing messages.
  for (std::string_view rest = message; !rest.empty();) {
    const ssize_t n = ::write(toBrowser_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {false, {}, fmt::format("cannot write to the browser: {}", std::strerror(errno))};
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping, so an answer that came in before the wait is not
  // missed. One that comes after the timeout stays under its own id, which no later call uses.
  if (!cv_.wait_for(lock, timeout, [&] { return answers_.count(id) != 0 || ended_; })) {
    return {false, {}, fmt::format("{}: no answer within {} ms", method, timeout.count())};
  }
  auto it = answers_.find(id);
  if (it == answers_.end()) return {false, {}, fmt::format("{}: the browser went away", method)};
  Answer a = std::move(it->second);
  answers_.erase(it);
  return a;
}

void Chromium::read() {
  simdjson::dom::parser parser;
  std::string pending;
  char buf[65536];
  while (!stopping_) {
    pollfd p{fromBrowser_, POLLIN, 0};
    // The 100 ms limit lets the loop notice stopping_ even when the browser is silent.
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fromBrowser_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    // One read can hold several messages or part of one. From {"id":1}, a NUL and {"me, the first
    // 8 bytes are parsed, 9 are erased, and {"me waits for the next read.
    for (size_t end; (end = pending.find('\0')) != std::string::npos; pending.erase(0, end + 1)) {
      simdjson::dom::element msg;
      // A text that does not parse is skipped, and the loop's own step still erases it.
      if (parser.parse(pending.data(), end).get(msg)) continue;
      std::lock_guard lock(mu_);
      int64_t id = 0;
      // get returns an error code, so ! means success: a message with an integer id is an answer,
      // any other an event. Parsed values last only until the next parse, so they are copied out
      // as text.
      if (!msg["id"].get(id)) {
        Answer a;
        simdjson::dom::element result, error;
        if (!msg["result"].get(result)) {
          a.OK = true;
          a.Result = simdjson::minify(result);
        } else if (!msg["error"].get(error)) {
          a.Error = simdjson::minify(error);
        }
        answers_[id] = std::move(a);
      } else {
        Event e;
        std::string_view method;
        if (!msg["method"].get(method)) e.Method = std::string(method);
        simdjson::dom::element params;
        if (!msg["params"].get(params)) e.Params = simdjson::minify(params);
        events_.push_back(std::move(e));
      }
      cv_.notify_all();
    }
  }
  // Set under the lock, so a caller about to wait cannot miss it; calls still waiting then return
  // without using up their timeout.
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

std::vector<Chromium::Event> Chromium::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::string Chromium::Log() const {
  std::ifstream in(profile_ + "/stderr.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tolvane::testing
