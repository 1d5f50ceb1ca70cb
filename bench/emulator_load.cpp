// The emulator under hostile and busy clients, as the vexlo-emulator program:
//
//   emulator_load --emulator=PATH --figure=P13 [--idle=500 --trickle=500 --probes=10]
//       500 connections that trickle header bytes and 500 that send nothing,
//       then well-formed requests on new connections: the slowest answer (ms)
//   emulator_load --emulator=PATH --figure=P14 [--threads=64 --calls=50]
//       threads sharing one Client calling ShowApp: the p99 of a call (ms)
//
// Both compare with the goal as the baseline (1 s and 20 ms), as the goals
// are absolute. A probe that gets no answer within --probe-timeout counts as
// that long. The last line is
//   figure <id> ours=<value> baseline=<value> unit=ms

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_records.hpp"
#include "tolvane/v2/tolvane.hpp"

extern char** environ;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kToken = "bench-token";
constexpr const char* kShowApps = R"({"app":{"key":{"organization":"kob2"}},"region":"EU"})";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "emulator_load: %s\n", what.c_str());
  std::exit(1);
}

// vexlo-emulator on a free port, stopped with SIGTERM at the end (no drain).
class EmulatorProcess {
 public:
  explicit EmulatorProcess(const std::string& binary) {
    int out[2];
    if (pipe(out) != 0) die("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {binary, "--port", "0", "--token", kToken, "--quiet", "--drain", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) die("cannot run " + binary);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const auto colon = line.rfind(':');
    if (line.rfind("http://", 0) != 0 || colon == std::string::npos) die("the emulator did not start: " + line);
    baseURL_ = line;
    port_ = std::atoi(line.c_str() + colon + 1);
  }
  ~EmulatorProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  [[nodiscard]] const std::string& BaseURL() const { return baseURL_; }
  [[nodiscard]] int Port() const { return port_; }
  // Resident memory in MiB.
  [[nodiscard]] double RSS() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    while (in >> key) {
      if (key == "VmRSS:") {
        double kb = 0;
        in >> kb;
        return kb / 1024;
      }
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  std::string baseURL_;
  int port_ = 0;
};

int connectTo(int port) {
  // Not blocking, so that a full backlog cannot hold up the others.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// True while the server keeps the connection open (or has yet to accept it).
bool stillOpen(int fd) {
  char buf[256];
  const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN);
}

// A new libcurl handle per request, as a client that opens a new connection.
// The time to the answer in ms, or `timeoutMs` when none came.
double probe(const std::string& url, long timeoutMs) {
  CURL* e = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const char* h : {"Content-Type: application/json", "Expect:"}) headers = curl_slist_append(headers, h);
  headers = curl_slist_append(headers, (std::string("Authorization: Bearer ") + kToken).c_str());
  std::string reply;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, kShowApps);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(
      e, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t s, std::size_t n, void* out) {
        static_cast<std::string*>(out)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply);
  const auto start = SteadyClock::now();
  const CURLcode rc = curl_easy_perform(e);
  const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  return rc == CURLE_OK && status == 200 ? ms : static_cast<double>(timeoutMs);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// P13: trickling and silent connections, kept at their number (a closed one
// is opened again), while new connections ask.
int hostileFigure(const std::string& binary, int idle, int trickle, int probes, long probeTimeoutMs) {
  EmulatorProcess emu(binary);
  const double rssBefore = emu.RSS();
  const std::string url = emu.BaseURL() + "/api/v1/auth/ctrl/ShowApp";
  const double unloaded = probe(url, probeTimeoutMs);

  std::vector<int> idleFds(static_cast<std::size_t>(idle), -1), trickleFds(static_cast<std::size_t>(trickle), -1);
  std::atomic<bool> stop{false};
  std::atomic<long> reopened{0};
  double rssPeak = 0;
  std::thread hostile([&] {
    const std::string header = "POST /api/v1/auth/ctrl/ShowApp HTTP/1.1\r\nX-Slow: ";
    std::vector<std::size_t> sent(trickleFds.size(), 0);
    for (int tick = 0; !stop; ++tick) {
      for (int& fd : idleFds) {
        if (fd >= 0 && stillOpen(fd)) continue;
        if (fd >= 0) {
          close(fd);
          ++reopened;
        }
        fd = connectTo(emu.Port());
      }
      for (std::size_t i = 0; i < trickleFds.size(); ++i) {
        int& fd = trickleFds[i];
        if (fd >= 0 && !stillOpen(fd)) {
          close(fd);
          fd = -1;
          ++reopened;
        }
        if (fd < 0) {
          fd = connectTo(emu.Port());
          sent[i] = 0;
        }
        if (fd < 0) continue;
        // One byte per tick: the request line, then a header that never ends.
        const char byte = sent[i] < header.size() ? header[sent[i]] : 'a';
        if (send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++sent[i];
      }
      rssPeak = std::max(rssPeak, emu.RSS());
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));  // all of them connected
  std::vector<double> times;
  for (int i = 0; i < probes; ++i) {
    times.push_back(probe(url, probeTimeoutMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  stop = true;
  hostile.join();
  for (int fd : idleFds) close(fd);
  for (int fd : trickleFds) close(fd);
  const double worst = *std::max_element(times.begin(), times.end());
  const auto late = std::count_if(times.begin(), times.end(), [&](double t) { return t >= 1000; });
  std::fprintf(stderr,
               "P13: %d idle + %d trickling connections (%ld reopened after the emulator closed them); %d probes on "
               "new connections: median %.1f ms, slowest %.1f ms, %ld over 1 s (no load: %.1f ms); emulator RSS "
               "%.1f MiB before, %.1f MiB at most under load\n",
               idle, trickle, reopened.load(), probes, percentile(times, 0.5), worst, static_cast<long>(late),
               unloaded, rssBefore, rssPeak);
  std::printf("figure P13 ours=%.1f baseline=1000 unit=ms\n", worst);
  return 0;
}

// P14: `threads` threads sharing one Client, each making `calls` ShowApp calls.
int busyFigure(const std::string& binary, int threads, int calls) {
  EmulatorProcess emu(binary);
  auto client = tolvane::NewClient(emu.BaseURL(), tolvane::WithAuthProvider(tolvane::NewStaticTokenProvider(kToken)));
  const tolvane::AppKey key{.Organization = "kob2", .Name = "edge-app-demo", .Version = "1.0.0"};
  tolvane::NewAppInput input;
  input.Region = "EU";
  input.App.Key = key;
  if (auto err = client->CreateApp(tolvane::Background(), input)) die("CreateApp: " + err.Message());
  std::vector<std::vector<double>> perThread(static_cast<std::size_t>(threads));
  std::atomic<long> failed{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        const auto start = SteadyClock::now();
        auto app = client->ShowApp(tolvane::Background(), key, "EU");
        perThread[static_cast<std::size_t>(t)].push_back(
            std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
        if (!app) ++failed;
      }
    });
  }
  for (auto& w : workers) w.join();
  std::vector<double> all;
  for (auto& v : perThread) all.insert(all.end(), v.begin(), v.end());
  const auto overOne = std::count_if(all.begin(), all.end(), [](double t) { return t >= 1000; });
  std::fprintf(stderr, "P14: %d threads x %d calls: p50 %.2f ms, p99 %.2f ms, max %.1f ms, %ld over 1 s, %ld failed\n",
               threads, calls, percentile(all, 0.5), percentile(all, 0.99), percentile(all, 1.0),
               static_cast<long>(overOne), failed.load());
  if (failed.load() > 0) die("calls failed");
  std::printf("figure P14 ours=%.2f baseline=20 unit=ms\n", percentile(all, 0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using tolvane::bench::TakeFlag;
  const std::string figure = TakeFlag(argc, argv, "figure", "");
  const std::string binary = TakeFlag(argc, argv, "emulator", "");
  const int idle = std::atoi(TakeFlag(argc, argv, "idle", "500").c_str());
  const int trickle = std::atoi(TakeFlag(argc, argv, "trickle", "500").c_str());
  const int probes = std::atoi(TakeFlag(argc, argv, "probes", "10").c_str());
  const long probeTimeout = std::atol(TakeFlag(argc, argv, "probe-timeout", "5000").c_str());
  const int threads = std::atoi(TakeFlag(argc, argv, "threads", "64").c_str());
  const int calls = std::atoi(TakeFlag(argc, argv, "calls", "50").c_str());
  if (argc > 1) die(std::string("unknown argument ") + argv[1]);
  if (binary.empty()) die("--emulator=PATH is needed");
  signal(SIGPIPE, SIG_IGN);
  // A thousand hostile connections need more descriptors than the usual soft limit.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (figure == "P13") return hostileFigure(binary, idle, trickle, probes, probeTimeout);
  if (figure == "P14") return busyFigure(binary, threads, calls);
  die("--figure=P13 or P14");
}
