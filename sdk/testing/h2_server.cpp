// The nghttpd-based HTTP/2 test server: its files, its port and its start.

#include "testing/h2_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tolvane::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs nghttpd as a child process on a loopback port, serving files written into a fresh temporary
// directory. The constructor finds the program, writes the files, key and certificate, then makes
// up to three attempts to pick a port, start the process and connect to it. Failure leaves a text
// in problem_ and no process_. The destructor stops the process before deleting the directory it
// serves.
std::string findServer() {
  for (const char* p : {"/usr/sbin/nghttpd", "/usr/bin/nghttpd"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// A port the system picks; closed again, so the server can take it (another
// process could take it first: the start is then tried again).
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // sin_port is still 0, which makes bind choose a free port; getsockname reads back which one. A
  // failure of either returns 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

H2Server::H2Server(const std::map<std::string, std::string>& files) {
  const std::string binary = findServer();
  if (binary.empty()) {
    problem_ = "nghttpd is not installed (scripts/setup installs it)";
    return;
  }
  std::string tmpl = (fs::temp_directory_path() / "tolvane-h2-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    problem_ = "cannot make a temporary directory";
    return;
  }
  dir_ = tmpl;
  const fs::path root = fs::path(dir_) / "htdocs";
  fs::create_directories(root);
  // relative_path drops the leading slash, so "/a/b.txt" lands in htdocs/a/b.txt; joined as an
  // absolute path it would replace root altogether.
  for (const auto& [path, body] : files) write(root / fs::path(path).relative_path(), body);
  write(fs::path(dir_) / "key.pem", cert_.KeyPEM());
  write(fs::path(dir_) / "cert.pem", cert_.PEM());

  for (int tries = 0; tries < 3 && !process_; ++tries) {
    port_ = freePort();
    ProcessOptions opts;
    opts.Args = {"--address=127.0.0.1", "--htdocs=" + root.string(), std::to_string(port_),
                 (fs::path(dir_) / "key.pem").string(), (fs::path(dir_) / "cert.pem").string()};
    auto p = std::make_unique<Process>(binary, opts);
    if (!p->StartError().empty()) {
      problem_ = p->StartError();
      // A program that cannot be started ends the attempts; one that started but never accepted
      // gets another port.
      return;
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    // A server that exits early ends this wait at once instead of using up the 10 seconds.
    while (p->Running() && !accepts(port_) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    // Accepting alone proves little: another process may hold the port while nghttpd has already
    // exited.
    if (p->Running() && accepts(port_)) {
      process_ = std::move(p);
    } else {
      problem_ = "nghttpd did not start: " + p->Err();
    }
  }
  // An earlier attempt may have left its text behind.
  if (process_) problem_.clear();
}

H2Server::~H2Server() {
  if (process_) process_->Terminate(5s);
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string H2Server::BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

}  // namespace tolvane::testing
