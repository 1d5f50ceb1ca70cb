// Reading -f files, token files and standard input, each within its bound,
// with plain reads: a directory or an endless device is an error text, never
// an exception or all of memory.

#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "trusted_file.hpp"

namespace vexlo {
namespace {

bool gStdinTaken = false;

// What an input is for: the flag that names it, and the most it may hold.
struct Input {
  std::string_view Flag;
  std::size_t Limit;
};
constexpr Input kRecord{"-f", kRecordFileLimit};
constexpr Input kToken{"--token-file", kSecretFileLimit};

std::string tooLarge(const Input& in, std::string_view what) {
  const bool mib = in.Limit >= (std::size_t{1} << 20);
  return fmt::format("{}: {} is larger than {} {}, the most vexlo reads for {}", in.Flag, what,
                     mib ? in.Limit >> 20 : in.Limit >> 10, mib ? "MiB" : "KiB", in.Flag);
}

// All that fd holds, or a usage error when it holds more than the input may
// or a read fails.
std::string readAll(int fd, const Input& in, std::string_view what) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, in.Limit + 1 - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Usage(fmt::format("{}: cannot read {}: {}", in.Flag, what, std::strerror(errno)));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > in.Limit) Usage(tooLarge(in, what));
  }
}

// An open file, closed when it goes, whether the read ends or a usage error leaves.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int Fd() const { return fd_; }
  [[nodiscard]] struct stat Stat() const {
    struct stat st {};
    ::fstat(fd_, &st);
    return st;
  }

 private:
  int fd_;
};

// The file at path, open for blocking reads, or a usage error: one that is
// missing, unreadable, a directory or a regular file larger than the limit.
File openInput(const std::string& path, const Input& in) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer that may
  // never come; with it, a FIFO no one writes to reads as empty.
  File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (f.Fd() < 0) Usage(fmt::format("{}: cannot read {}: {}", in.Flag, path, std::strerror(errno)));
  const struct stat st = f.Stat();
  if (S_ISDIR(st.st_mode)) Usage(fmt::format("{}: {} is a directory, not a file", in.Flag, path));
  if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > in.Limit) Usage(tooLarge(in, path));
  // A pipe's writer may not have written yet.
  if (const int flags = ::fcntl(f.Fd(), F_GETFL); flags >= 0) ::fcntl(f.Fd(), F_SETFL, flags & ~O_NONBLOCK);
  return f;
}

}  // namespace

std::string ReadStdin(std::string_view what, std::size_t limit) {
  if (gStdinTaken) Usage(fmt::format("{} and another input cannot both come from standard input", what));
  gStdinTaken = true;
  return readAll(0, Input{what, limit}, "standard input");
}

std::string ReadFile(const std::string& path) {
  const std::string text =
      path == "-" ? ReadStdin("-f -", kRecordFileLimit) : readAll(openInput(path, kRecord).Fd(), kRecord, path);
  if (text.empty()) Usage(fmt::format("-f: {} is empty", path == "-" ? "standard input" : path));
  return text;
}

std::string ReadTokenFile(const std::string& path) {
  auto text = ReadSecretFile(path);
  if (!text) Usage("--token-file: " + text.error().Message());
  const std::string token = FirstLine(*text);
  if (token.empty()) Usage(fmt::format("--token-file: {} holds no token", path));
  return token;
}

void CheckInputFile(std::string_view flag, const std::string& path) {
  const File f = openInput(path, Input{flag, static_cast<std::size_t>(-1)});
  if (!S_ISREG(f.Stat().st_mode)) Usage(fmt::format("{}: {} is not a regular file", flag, path));
}

std::string FirstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace vexlo
