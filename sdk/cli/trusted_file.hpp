#pragma once
// The files vexlo trusts (the contexts file, the login cache, token files)
// and the rule they must pass, as ssh has it: the caller's own (or root's),
// writable by nobody else, and readable by nobody else when they hold a
// secret. Reads follow symbolic links and check the directory of each; writes
// go through the links to the file they lead to, atomically and under a lock.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane/v2/error.hpp"

namespace vexlo {

// A file that cannot be used as it is: refused before anything is sent
// (exit 2), its text saying how to fix it.
class RefusedFile final : public tolvane::ErrorValue {
 public:
  explicit RefusedFile(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] std::string Message() const override { return text_; }

 private:
  std::string text_;
};

[[nodiscard]] tolvane::Error Refuse(std::string text);
[[nodiscard]] bool IsRefused(const tolvane::Error& err);

// The largest file that is read whole.
inline constexpr std::size_t kMaxTrustedFile = std::size_t{1} << 20;

struct TrustedText {
  std::string Text;
  mode_t Mode = 0;
};

// The regular file at path (through its links) when the file and the
// directory of path and of each link's target pass the rule; nullopt when
// there is no file. Refused when it fails the rule (when it is secret, also
// when others can read it) or is larger than kMaxTrustedFile.
[[nodiscard]] tolvane::Result<std::optional<TrustedText>> ReadTrusted(const std::string& path, bool secret);

// A token file: a regular file or a pipe (as `<(command)` gives), the
// caller's own and private; its links are followed, its directory unchecked.
[[nodiscard]] tolvane::Result<std::string> ReadSecretFile(const std::string& path);

// Refuses a file that holds a secret and that the group or others may read.
[[nodiscard]] tolvane::Error CheckPrivate(const std::string& path, mode_t mode);

// How long FileLock::Take waits for a lock that another process holds: a
// read-modify-write holds it for milliseconds, so one held longer belongs to
// a process that hangs.
inline constexpr std::chrono::seconds kLockWait{5};

// An exclusive flock on the lock file beside the file path leads to, for a
// read-modify-write; its directory is made (mode 0700) when missing and
// checked first. An error naming path and its lock file when another process
// holds the lock for kLockWait. Released when destroyed.
class FileLock {
 public:
  [[nodiscard]] static tolvane::Result<FileLock> Take(const std::string& path);
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// Writes text (mode 0600) to a temporary file beside the file path leads to,
// then renames it over that file, so a reader sees the old file or the new
// one, and a link at path stays a link. Refused when a directory fails the rule.
[[nodiscard]] tolvane::Error WriteTrusted(const std::string& path, std::string_view text);

}  // namespace vexlo
