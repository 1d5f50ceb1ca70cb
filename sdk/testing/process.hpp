#pragma once
// A program started in the background with pipes on its standard output and
// error, for the tests and the soak that drive the built binaries: started
// without a shell, both streams read as they come, waited for with a timeout,
// stopped by its PID. Free of GoogleTest, so the soak program can use it.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvane::testing {

// For ProcessOptions::Drop: the settings of the emulator (VEXLO_EMULATOR_*),
// and of all the project's programs (VEXLO_*), which a developer's shell may
// hold and which would change what a test's program does.
inline bool EmulatorVariable(std::string_view name) { return name.rfind("VEXLO_EMULATOR_", 0) == 0; }
inline bool VexloVariable(std::string_view name) { return name.rfind("VEXLO_", 0) == 0; }

struct ProcessOptions {
  std::vector<std::string> Args;           // after the program's own name
  std::map<std::string, std::string> Env;  // set on top of the inherited environment
  // Inherited variables (by name) to leave out; null keeps them all.
  std::function<bool(std::string_view name)> Drop;
  bool MergeErr = false;  // standard error into standard output, as one stream
  // Called on a reader thread with each line of standard error, which is then
  // not kept: for a long-running program whose log would pile up.
  std::function<void(std::string_view line)> OnErrLine;
  // Written to the program's standard input, which is then closed; without
  // it the program inherits the caller's.
  std::optional<std::string> Stdin;
};

class Process {
 public:
  using Clock = std::chrono::steady_clock;
  struct Line {
    Clock::time_point At;  // when it arrived
    std::string Text;      // without its newline
  };

  // Starts binary; StartError() says why when it could not.
  explicit Process(const std::string& binary, const ProcessOptions& options = {});
  // Kills the program by its PID if it still runs, so a failing test leaves
  // nothing behind.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] const std::string& StartError() const { return startError_; }
  [[nodiscard]] pid_t Pid() const { return pid_; }  // -1 when it did not start
  [[nodiscard]] Clock::time_point Started() const { return started_; }
  [[nodiscard]] bool Running() const { return pid_ > 0 && !reaped_; }

  // The first line on standard output that pred accepts, waiting up to
  // timeout or until the stream ends.
  std::optional<Line> WaitForOutLine(const std::function<bool(const std::string&)>& pred,
                                     std::chrono::milliseconds timeout);

  // Waits for the exit and for the end of both streams: the exit status, or
  // -1 when the program did not start, ended by a signal, or did not exit by
  // itself within timeout (it is killed then, and TimedOut() says so).
  int Wait(std::chrono::milliseconds timeout);
  // Sends sig to the program by its PID while it runs.
  bool Signal(int sig);
  // SIGTERM, then Wait.
  int Terminate(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  [[nodiscard]] bool TimedOut() const { return timedOut_; }

  [[nodiscard]] std::string Out() const;
  [[nodiscard]] std::string Err() const;
  [[nodiscard]] std::vector<Line> ErrLines() const;

 private:
  struct Stream {
    std::string text;
    std::vector<Line> lines;
    std::size_t lineStart = 0;
    bool closed = false;
  };
  void readAll(int fd, Stream& s, const std::function<void(std::string_view)>& onLine);
  void joinReaders();

  std::string startError_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool timedOut_ = false;
  int exitStatus_ = -1;
  Clock::time_point started_;
  std::function<void(std::string_view)> onErrLine_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Stream out_, err_;
  std::thread outReader_, errReader_;
};

// A program run to its end, with everything it wrote.
struct ProgramRun {
  int Status = -1;  // as Process::Wait gives it
  bool TimedOut = false;
  std::string StartError;  // empty when it started
  std::string Out;         // standard output
  std::string Err;         // standard error (empty when merged into Out)
  [[nodiscard]] std::string All() const { return Out + Err; }
};

// Runs binary to its end; one that outlives timeout is killed.
ProgramRun RunProgram(const std::string& binary, const ProcessOptions& options = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace tolvane::testing
