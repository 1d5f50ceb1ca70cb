// A background program with pipes: posix_spawn, two reader threads, waitpid.
#include "testing/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tolvane::testing {

Process::Process(const std::string& binary, const ProcessOptions& options) : onErrLine_(options.OnErrLine) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    const std::string_view name = v.substr(0, v.find('='));
    // A variable that Env sets is left out here, so the child never gets two entries of one name:
    // with PATH=/bin inherited and Env holding PATH=/x, only PATH=/x is passed on.
    if ((options.Drop && options.Drop(name)) || options.Env.count(std::string(name)) != 0) continue;
    vars.emplace_back(v);
  }
  for (const auto& [k, v] : options.Env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into vars, so they are taken only once it is complete; a later push_back
  // could move the strings. args and argv follow the same order.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{binary};
  args.insert(args.end(), options.Args.begin(), options.Args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends themselves out of the started program, while the dup2 copies on
  // 0, 1 and 2 survive the exec. A stray write end in some child would keep a reader from ever
  // seeing the end of its stream.
  if (pipe2(out, O_CLOEXEC) != 0) {
    startError_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    startError_ = std::string("pipe: ") + std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return;
  }
  int in[2] = {-1, -1};
  if (options.Stdin && pipe2(in, O_CLOEXEC) != 0) {
    startError_ = std::string("pipe: ") + std::strerror(errno);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.Stdin) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, options.MergeErr ? out[1] : err[1], 2);
  started_ = Clock::now();
  const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends have to go, or the readers would never reach end of file. With
  // MergeErr this closes the last write end of err, so its reader finishes at once with no text.
  close(out[1]);
  close(err[1]);
  if (options.Stdin) {
    close(in[0]);
    // Small inputs fit the pipe, so this never waits for the program's
    // reading; a program that exits without reading gives EPIPE, not SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    std::string_view left = *options.Stdin;
    while (rc == 0 && !left.empty()) {
      const ssize_t n = write(in[1], left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    close(in[1]);
  }
  if (rc != 0) {
    pid_ = -1;
    startError_ = "posix_spawn " + binary + ": " + std::strerror(rc);
    close(out[0]);
    close(err[0]);
    return;
  }
  outReader_ = std::thread([this, fd = out[0]] { readAll(fd, out_, nullptr); });
  errReader_ = std::thread([this, fd = err[0]] { readAll(fd, err_, onErrLine_); });
}

Process::~Process() {
  if (Running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  joinReaders();
}

// Runs on a reader thread and owns fd. Both onLine here and the pred of WaitForOutLine are called
// with mu_ held, so neither may call Out(), Err() or ErrLines() on the same Process.
void Process::readAll(int fd, Stream& s, const std::function<void(std::string_view)>& onLine) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    if (n <= 0) {
      s.closed = true;
      break;
    }
    s.text.append(buf, static_cast<std::size_t>(n));
    // lineStart marks the first character not yet handed out as a line. After "ab\ncd" the line
    // "ab" is stored and lineStart is 3; "cd" waits for its newline, and if none comes it stays in
    // text but never becomes a line.
    for (auto nl = s.text.find('\n', s.lineStart); nl != std::string::npos; nl = s.text.find('\n', s.lineStart)) {
      if (onLine) {
        onLine(std::string_view(s.text).substr(s.lineStart, nl - s.lineStart));
      } else {
        s.lines.push_back(Line{now, s.text.substr(s.lineStart, nl - s.lineStart)});
      }
      s.lineStart = nl + 1;
    }
    if (onLine) {
      // Drops the lines already passed on, so Err() holds at most an unfinished last line in this
      // mode.
      s.text.erase(0, s.lineStart);
      s.lineStart = 0;
    }
    cv_.notify_all();
  }
  cv_.notify_all();
  close(fd);
}

void Process::joinReaders() {
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

std::optional<Process::Line> Process::WaitForOutLine(const std::function<bool(const std::string&)>& pred,
                                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<Line> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : out_.lines) {
      if (pred(l.Text)) {
        found = l;
        return true;
      }
    }
    // Without a started program no reader exists to set closed, so the pid test spares the caller
    // the full timeout.
    return out_.closed || pid_ <= 0;
  });
  return found;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Running()) {
    int status = 0;
    // The exit is checked before the deadline, so a program that has already ended is reaped
    // normally even with a timeout of zero. After a kill exitStatus_ keeps its initial -1, and a
    // repeated Wait skips the loop and returns the stored status.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
      timedOut_ = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // The streams end with the program, unless it left a child holding them.
  joinReaders();
  return exitStatus_;
}

// A child not yet reaped keeps its PID, so the Running() test ensures the signal cannot reach an
// unrelated process.
bool Process::Signal(int sig) { return Running() && kill(pid_, sig) == 0; }

int Process::Terminate(std::chrono::milliseconds timeout) {
  Signal(SIGTERM);
  return Wait(timeout);
}

std::string Process::Out() const {
  std::lock_guard lock(mu_);
  return out_.text;
}

std::string Process::Err() const {
  std::lock_guard lock(mu_);
  return err_.text;
}

std::vector<Process::Line> Process::ErrLines() const {
  std::lock_guard lock(mu_);
  return err_.lines;
}

ProgramRun RunProgram(const std::string& binary, const ProcessOptions& options, std::chrono::milliseconds timeout) {
  Process p(binary, options);
  ProgramRun run;
  run.StartError = p.StartError();
  // Wait joins the readers, so Out and Err are complete only when read after it.
  run.Status = p.Wait(timeout);
  run.TimedOut = p.TimedOut();
  run.Out = p.Out();
  run.Err = p.Err();
  return run;
}

}  // namespace tolvane::testing
