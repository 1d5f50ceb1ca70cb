// The ownership rule for the files vexlo trusts, their checked reading, and
// their locked, atomic writing through symbolic links.

#include "trusted_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace vexlo {

using tolvane::Error;
using tolvane::Errorf;
using tolvane::Result;
using tolvane::Unexpected;

namespace {

// Reads and writes files under a rule on owner and mode. ReadTrusted and the writing side start
// with resolve, which follows links one by one and collects the directories on the way for
// checkDirs. Writing goes through prepareWrite, which also makes missing directories. WriteTrusted
// takes no lock itself, so a read-modify-write must hold a FileLock from before its read until
// after its write. ReadSecretFile leaves directories unchecked. Breaches of the rule come back as
// RefusedFile, which IsRefused tells from other errors.
std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  // The root keeps its slash: "/x" gives "/", "a/b" gives "a" and "x" gives ".".
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// Reads errno, so call it before anything else can change it.
std::string sysError(const char* what, const std::string& path) {
  return fmt::format("cannot {} {}: {}", what, path, std::strerror(errno));
}

// Owned by the caller or root, and writable by nobody else; readable by
// nobody else too when it holds a secret.
Error checkStat(const std::string& path, const struct stat& st, bool secret) {
  const uid_t me = ::geteuid();
  const bool dir = S_ISDIR(st.st_mode);
  if (st.st_uid != me && st.st_uid != 0) {
    return Refuse(
        fmt::format("{} belongs to another user (uid {}), and vexlo trusts only your own {} (or root's): remove it or "
                    "have it made yours (chown {} {})",
                    path, st.st_uid, dir ? "directories" : "files", me, path));
  }
  // The sticky bit makes no exception: a directory with mode 1777 is refused like one with 0777.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Refuse(fmt::format("{} can be written by others (mode {:04o}); make it yours alone with: chmod {} {}", path,
                              st.st_mode & 07777, dir ? "go-w" : (secret ? "600" : "go-w"), path));
  }
  if (secret) return CheckPrivate(path, st.st_mode);
  return {};
}

// path after its symbolic links (its last part may be missing), and the
// directory of path and of each link's target on the way.
struct Resolved {
  std::string File;
  std::vector<std::string> Dirs;
};

// Follows links in the last part of the path by hand, so that the directory holding each link is
// recorded. With a/cfg linking to /etc/x/cfg, Dirs becomes {a, /etc/x} and File is /etc/x/cfg.
Result<Resolved> resolve(const std::string& path) {
  Resolved r;
  std::string p = path;
  // The bound ends a cycle of links.
  for (int hop = 0; hop < 40; ++hop) {
    r.Dirs.push_back(dirOf(p));
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      // A missing file is a valid end: File is then the place where a writer creates it.
      if (errno != ENOENT) return Unexpected(tolvane::NewError(sysError("inspect", p)));
      r.File = p;
      return r;
    }
    if (!S_ISLNK(st.st_mode)) {
      r.File = p;
      return r;
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlink(p.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) {
      return Unexpected(tolvane::NewError(sysError("read the link", p)));
    }
    // readlink adds no terminator, so the length must be passed. The check above has ruled out an
    // empty target, which front() relies on.
    const std::string t(target, static_cast<std::size_t>(n));
    // A relative target counts from the directory of the link, not from the working directory.
    p = t.front() == '/' ? t : dirOf(p) + "/" + t;
  }
  return Unexpected(Errorf("{}: too many levels of symbolic links", path));
}

// Each directory that exists passes the rule.
Error checkDirs(const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      // A missing directory passes: a read then finds no file, and prepareWrite makes the one it
      // needs and checks it again.
      if (errno == ENOENT) continue;
      return tolvane::NewError(sysError("inspect", dir));
    }
    if (!S_ISDIR(st.st_mode)) return Refuse(fmt::format("{} is not a directory", dir));
    if (auto err = checkStat(dir, st, false)) return err;
  }
  return {};
}

// Makes missing parents first, by recursion. Anything that exists at dir ends the recursion, even
// a plain file; the checkDirs call that follows in prepareWrite refuses that.
Error makeDirs(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  if (auto err = makeDirs(dirOf(dir))) return err;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return tolvane::NewError(sysError("create", dir));
  return {};
}

// The directories of path checked, the last one made when missing.
Result<Resolved> prepareWrite(const std::string& path) {
  auto r = resolve(path);
  if (!r) return r;
  // Comes before makeDirs, so nothing is created when an existing directory on the way fails the
  // rule.
  if (auto err = checkDirs(r->Dirs)) return Unexpected(err);
  const std::string dir = dirOf(r->File);
  if (auto err = makeDirs(dir)) return Unexpected(err);
  // Made now, or made by someone else in the meantime.
  if (auto err = checkDirs({dir})) return Unexpected(err);
  return r;
}

Result<std::string> readAll(int fd, const std::string& path) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(tolvane::NewError(sysError("read", path)));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    // Tested as the data arrives, so memory stays bounded whatever the file's size. A file of
    // exactly 1 MiB passes.
    if (out.size() > kMaxTrustedFile) {
      return Unexpected(Refuse(fmt::format("{} is larger than {} KiB", path, kMaxTrustedFile >> 10)));
    }
  }
}

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("{}", std::strerror(errno));
    // write may take less than it was given; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Closes its descriptor on each way out of a function. A negative one from a failed open may be
// held too.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Error Refuse(std::string text) { return Error(std::make_shared<RefusedFile>(std::move(text))); }

bool IsRefused(const Error& err) { return tolvane::As<RefusedFile>(err) != nullptr; }

// Looks at the read bits alone: 0640 is refused, 0600 passes. Write access is checkStat's part.
Error CheckPrivate(const std::string& path, mode_t mode) {
  if ((mode & (S_IRGRP | S_IROTH)) == 0) return {};
  return Refuse(fmt::format("{} holds a token and others can read it (mode {:04o}); make it private with: chmod 600 {}",
                            path, mode & 07777, path));
}

Result<std::optional<TrustedText>> ReadTrusted(const std::string& path, bool secret) {
  auto r = resolve(path);
  if (!r) return Unexpected(r.error());
  if (auto err = checkDirs(r->Dirs)) return Unexpected(err);
  // Not a link now (resolve saw to that); not blocked by a FIFO.
  FD fd(::open(r->File.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return Unexpected(tolvane::NewError(sysError("open", path)));
  }
  struct stat st {};
  // Type, owner and mode are taken from the open descriptor, so they belong to the very file that
  // is read, even if the name is changed meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Unexpected(tolvane::NewError(sysError("inspect", path)));
  if (!S_ISREG(st.st_mode)) return Unexpected(Refuse(fmt::format("{} is not a regular file", r->File)));
  if (auto err = checkStat(r->File, st, secret)) return Unexpected(err);
  auto text = readAll(fd.get(), r->File);
  if (!text) return Unexpected(text.error());
  return TrustedText{std::move(*text), st.st_mode};
}

// Opens path directly and lets the system follow its links. Unlike ReadTrusted, it turns every
// failure into a refusal, a missing file included.
Result<std::string> ReadSecretFile(const std::string& path) {
  FD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return Unexpected(Refuse(sysError("read", path)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Unexpected(Refuse(sysError("inspect", path)));
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    return Unexpected(Refuse(fmt::format("{} is not a regular file", path)));
  }
  if (auto err = checkStat(path, st, true)) return Unexpected(err);
  // A pipe is read as it comes.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // The open had to be non-blocking so as not to hang on a pipe without a writer. Reading needs
  // blocking mode again, or a slow writer would give EAGAIN.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Unexpected(Refuse(sysError("read", path)));
  }
  auto text = readAll(fd.get(), path);
  if (!text && !IsRefused(text.error())) return Unexpected(Refuse(text.error().Message()));
  return text;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the flock
}

// The lock sits on a file of its own because WriteTrusted replaces the data file by rename: a lock
// on the old file would not cover the new one. The lock file stays in place after release.
Result<FileLock> FileLock::Take(const std::string& path) {
  auto r = prepareWrite(path);
  if (!r) return Unexpected(r.error());
  const std::string lockPath = r->File + ".lock";
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Unexpected(tolvane::NewError(sysError("create", lockPath)));
  // Owns fd from here on, so the error returns below close it as well.
  FileLock lock(fd);
  // Polled rather than waited for in flock, so that the wait has an end.
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms.
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(2 * pause, std::chrono::milliseconds(50))) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) return Unexpected(tolvane::NewError(sysError("lock", lockPath)));
    if (std::chrono::steady_clock::now() >= deadline) {
      return Unexpected(Errorf("cannot change {}: it is locked: another process has held {} for {}s; try again once "
                               "it is done",
                               path, lockPath, kLockWait.count()));
    }
    std::this_thread::sleep_for(pause);
  }
}

Error WriteTrusted(const std::string& path, std::string_view text) {
  auto r = prepareWrite(path);
  if (!r) return r.error();
  // In the same directory, hence on the same file system, which rename needs to replace the file
  // in one step.
  std::string tmp = r->File + ".XXXXXX";
  // mkstemp creates the file with mode 0600.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Errorf("cannot write {}: {}", path, std::strerror(errno));
  Error err = writeAll(fd, text);
  // The data must be on disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (!err && ::fsync(fd) != 0) err = Errorf("{}", std::strerror(errno));
  // Closed even after an error, but the first error is the one kept.
  if (::close(fd) != 0 && !err) err = Errorf("{}", std::strerror(errno));
  if (!err && ::rename(tmp.c_str(), r->File.c_str()) != 0) err = Errorf("{}", std::strerror(errno));
  if (err) {
    ::unlink(tmp.c_str());
    return tolvane::Wrapf(err, "cannot write {}", path);
  }
  return {};
}

}  // namespace vexlo
