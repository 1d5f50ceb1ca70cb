// The soak's run: the workers' operation cycles, the emulator in this process
// or in a child, the sorting of failures into kinds, and the figures of the
// process (file descriptors, threads, memory) before and after.

#include "soak.hpp"

#include "tolvane/emulator/emulator.hpp"
#include "testing/process.hpp"
#include "tolvane/v2/tolvane.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolvane::robustness {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// One cycle of a worker: an application and an instance of its own, through
// their whole life, with the cloudlet reads in between.
enum class Op {
  CreateApp,
  ShowApp,
  ShowApps,
  CreateAppInstance,
  ShowAppInstance,
  ShowCloudlets,
  GetCloudletManifest,
  GetCloudletResourceUsage,
  ShowAppInstances,
  DeleteAppInstance,
  DeleteApp,
};
constexpr Op kCycle[] = {Op::CreateApp,           Op::ShowApp,
                         Op::ShowApps,            Op::CreateAppInstance,
                         Op::ShowAppInstance,     Op::ShowCloudlets,
                         Op::GetCloudletManifest, Op::GetCloudletResourceUsage,
                         Op::ShowAppInstances,    Op::DeleteAppInstance,
                         Op::DeleteApp};
constexpr std::size_t kCycleLength = std::size(kCycle);

std::string_view opName(Op op) {
  switch (op) {
    case Op::CreateApp: return "CreateApp";
    case Op::ShowApp: return "ShowApp";
    case Op::ShowApps: return "ShowApps";
    case Op::CreateAppInstance: return "CreateAppInstance";
    case Op::ShowAppInstance: return "ShowAppInstance";
    case Op::ShowCloudlets: return "ShowCloudlets";
    case Op::GetCloudletManifest: return "GetCloudletManifest";
    case Op::GetCloudletResourceUsage: return "GetCloudletResourceUsage";
    case Op::ShowAppInstances: return "ShowAppInstances";
    case Op::DeleteAppInstance: return "DeleteAppInstance";
    case Op::DeleteApp: return "DeleteApp";
  }
  return "?";
}

constexpr const char* kRegion = "EU";
constexpr const char* kOrg = "soak";

const CloudletKey& munich() {
  static const CloudletKey key{.Organization = "MarveskOP", .Name = "Munich"};
  return key;
}

Error runOp(const Client& c, const Context& ctx, Op op, int worker, std::int64_t cycle) {
  AppKey app{.Organization = kOrg, .Name = fmt::format("app-w{}-c{}", worker, cycle), .Version = "1.0.0"};
  AppInstanceKey inst{.Organization = kOrg, .Name = fmt::format("inst-w{}-c{}", worker, cycle), .CloudletKey = munich()};
  auto errOf = [](const auto& result) { return result ? Error() : result.error(); };
  switch (op) {
    case Op::CreateApp: {
      NewAppInput in;
      in.Region = kRegion;
      in.App.Key = app;
      in.App.Deployment = "kubernetes";
      in.App.ImageType = "ImageTypeDocker";
      in.App.ImagePath = "https://docker.io/library/nginx:latest";
      in.App.DefaultFlavor.Name = "EU.small";
      in.App.RequiredOutboundConnections = std::vector<SecurityRule>{
          SecurityRule{.PortRangeMax = 443, .PortRangeMin = 443, .Protocol = "tcp", .RemoteCIDR = "0.0.0.0/0"}};
      return c.CreateApp(ctx, in);
    }
    case Op::ShowApp: return errOf(c.ShowApp(ctx, app, kRegion));
    case Op::ShowApps: return errOf(c.ShowApps(ctx, AppKey{.Organization = kOrg}, kRegion));
    case Op::CreateAppInstance: {
      NewAppInstanceInput in;
      in.Region = kRegion;
      in.AppInst.Key = inst;
      in.AppInst.AppKey = app;
      in.AppInst.Flavor.Name = "EU.small";
      return c.CreateAppInstance(ctx, in);
    }
    case Op::ShowAppInstance: return errOf(c.ShowAppInstance(ctx, inst, app, kRegion));
    case Op::ShowCloudlets: return errOf(c.ShowCloudlets(ctx, CloudletKey{.Organization = "MarveskOP"}, kRegion));
    case Op::GetCloudletManifest: return errOf(c.GetCloudletManifest(ctx, munich(), kRegion));
    case Op::GetCloudletResourceUsage: return errOf(c.GetCloudletResourceUsage(ctx, munich(), kRegion));
    case Op::ShowAppInstances: return errOf(c.ShowAppInstances(ctx, AppInstanceKey{.Organization = kOrg}, AppKey{}, kRegion));
    case Op::DeleteAppInstance: return c.DeleteAppInstance(ctx, inst, kRegion);
    case Op::DeleteApp: return c.DeleteApp(ctx, app, kRegion);
  }
  return NewError("unknown operation");
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// What kind of failure err is; empty when it is not clear: of no known kind,
// or not naming the operation it came from.
std::string classify(std::string_view op, const Error& err) {
  const std::string text = err.Message();
  if (Is(err, Canceled) || Is(err, DeadlineExceeded)) return {};  // the soak never ends a context
  if (const auto* api = As<APIError>(err)) {
    if (api->Messages.empty() || !contains(api->Messages.front(), op)) return {};
    return fmt::format("API error {}", api->StatusCode);
  }
  if (IsNotFound(err)) return "not found";
  if (text.rfind(std::string(op) + " failed", 0) != 0) return {};
  if (const auto at = text.find(" giving up after "); at != std::string::npos) {
    const auto end = text.find("attempt(s)", at);
    if (end == std::string::npos) return {};
    std::string_view cause = std::string_view(text).substr(end + 10);
    if (cause.empty()) return "gave up after retries (last: retryable status)";
    if (contains(cause, "timed out")) return "gave up after retries (last: timeout)";
    if (contains(cause, "reset by peer") || contains(cause, "Recv failure")) return "gave up after retries (last: reset)";
    if (contains(cause, "Empty reply") || contains(cause, "nothing")) return "gave up after retries (last: empty reply)";
    return "gave up after retries (last: other transport error)";
  }
  // A body that broke off after the headers: the connection closed early
  // (or was reset while closing).
  if (contains(text, " failed to parse response: ") &&
      (contains(text, "transfer closed with") || contains(text, "Connection reset by peer"))) {
    return "cut-off body";
  }
  return {};
}

struct Sample {
  Op op;
  nanoseconds took;
};

struct WorkerResult {
  std::int64_t successes = 0;
  std::map<std::string, std::int64_t> errors;
  std::vector<std::string> unclear;
  std::int64_t unclearCount = 0;
  std::vector<std::string> overBound;
  std::int64_t overBoundCount = 0;
  std::int64_t leaks = 0;
  std::vector<Sample> samples;
  nanoseconds slowest{0};
  std::string slowestCall;
};

std::string randomToken() {
  std::random_device rd;
  return fmt::format("soak-{:08x}{:08x}", rd(), rd());
}

// The emulator the soak talks to: the library in this process, or the
// program in a child process whose request log tells the faults it injected.
class Controller {
 public:
  virtual ~Controller() = default;
  [[nodiscard]] virtual std::string BaseURL() const = 0;
  // Controller requests received and faults injected since the last reset.
  [[nodiscard]] virtual std::int64_t Requests() = 0;
  [[nodiscard]] virtual std::map<std::string, std::int64_t> Faults() = 0;
  virtual void ResetCounters() = 0;
  virtual void Stop() = 0;
};

class EmulatorLibrary final : public Controller {
 public:
  explicit EmulatorLibrary(const emulator::EmulatorOptions& o) : emu_(o) {}
  Error Start() { return emu_.Start(); }
  std::string BaseURL() const override { return emu_.BaseURL(); }
  std::int64_t Requests() override {
    std::int64_t n = 0;
    for (const auto& [path, count] : emu_.RequestCounts()) {
      if (path.rfind("/api/v1/auth/ctrl/", 0) == 0) n += count;
    }
    return n;
  }
  std::map<std::string, std::int64_t> Faults() override {
    const emulator::FaultStats f = emu_.Faults();
    return {{"503", f.Status503}, {"reset", f.Reset}, {"cutoff", f.Cutoff}, {"stall", f.Stall}};
  }
  void ResetCounters() override { emu_.ResetCounters(); }
  void Stop() override { emu_.Stop(); }

 private:
  emulator::Emulator emu_;
};

class EmulatorProgram final : public Controller {
 public:
  ~EmulatorProgram() override { Stop(); }

  Error Start(const std::string& binary, const SoakOptions& opts, const std::string& token) {
    testing::ProcessOptions o;
    o.Args = {"--port", "0",
              "--fault-rate", fmt::format("{}", opts.FaultRate),
              "--faults", "503,reset,cutoff,stall",
              "--stall", fmt::format("{}ms", opts.StallDuration.count()),
              "--seed", fmt::format("{}", opts.Seed),
              "--threads", fmt::format("{}", std::max(64, opts.Threads * 4)),
              "--drain", "0"};
    // The token through the environment, never on the command line.
    o.Drop = tolvane::testing::EmulatorVariable;
    o.Env = {{"VEXLO_EMULATOR_TOKEN", token}};
    o.OnErrLine = [this](std::string_view line) { countLogLine(line); };
    process_ = std::make_unique<testing::Process>(binary, o);
    if (!process_->StartError().empty()) return Errorf("cannot start {}: {}", binary, process_->StartError());
    // The first line on standard output is the base URL.
    const auto line = process_->WaitForOutLine([](const std::string&) { return true; }, std::chrono::seconds(30));
    if (!line || line->Text.rfind("http", 0) != 0) return Errorf("{} did not report its address", binary);
    url_ = line->Text;
    return {};
  }

  std::string BaseURL() const override { return url_; }
  std::int64_t Requests() override {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::map<std::string, std::int64_t> Faults() override {
    std::lock_guard lock(mu_);
    return faults_;
  }
  void ResetCounters() override {
    // The log lags behind the replies a little: let it catch up first.
    std::this_thread::sleep_for(milliseconds(100));
    std::lock_guard lock(mu_);
    requests_ = 0;
    faults_.clear();
  }
  void Stop() override {
    if (process_) process_->Terminate();
    process_.reset();
  }

 private:
  // One line per request: "... POST /api/v1/auth/ctrl/X 503 120µs fault=503".
  void countLogLine(std::string_view line) {
    if (line.find(" /api/v1/auth/ctrl/") == std::string_view::npos) return;
    std::lock_guard lock(mu_);
    ++requests_;
    if (const auto at = line.find("fault="); at != std::string_view::npos) {
      ++faults_[std::string(line.substr(at + 6))];
    }
  }

  std::unique_ptr<testing::Process> process_;
  std::string url_;
  std::mutex mu_;
  std::int64_t requests_ = 0;
  std::map<std::string, std::int64_t> faults_;
};

void trimHeap() {
  // Freed memory goes back to the system before a measurement, so what is
  // left is what the process still holds.
  malloc_trim(0);
}

}  // namespace

int OpenFDs() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the directory's own descriptor
}

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

std::int64_t ResidentKiB() {
  std::ifstream in("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

namespace {
std::int64_t statusKiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size());
  }
  return -1;
}
}  // namespace

std::int64_t HeapInUseKiB() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<std::int64_t>((m.uordblks + m.hblkhd) / 1024);
}

nanoseconds OperationBound(const SoakOptions& opts) {
  const auto& r = opts.Retry;
  const std::int64_t attempts = r.MaxRetries + 1;
  nanoseconds waits{0};
  for (std::int64_t i = 0; i < r.MaxRetries; ++i) {
    const double factor = std::trunc(std::pow(r.Multiplier, static_cast<double>(i)));
    const double base = std::min(static_cast<double>(r.InitialDelay.count()) * factor, static_cast<double>(r.MaxDelay.count()));
    waits += nanoseconds(static_cast<std::int64_t>(base * 1.1));
  }
  return attempts * duration_cast<nanoseconds>(opts.AttemptTimeout) + waits + duration_cast<nanoseconds>(opts.Slack);
}

SoakReport RunSoak(const SoakOptions& opts) {
  // A fixed threshold: blocks this large always come from mmap and go back
  // to the system when freed. glibc otherwise raises the threshold after the
  // first such block is freed and keeps later ones in its per-thread arenas,
  // which leaves freed pages resident and blurs what the process still holds.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  SoakReport report;
  report.Bound = OperationBound(opts);
  const std::string token = randomToken();

  std::unique_ptr<Controller> controller;
  if (opts.EmulatorBinary.empty()) {
    emulator::EmulatorOptions eo;
    eo.Tokens = {token};
    eo.FaultRate = opts.FaultRate;
    eo.Faults = {emulator::FaultKind::Status503, emulator::FaultKind::Reset, emulator::FaultKind::Cutoff,
                 emulator::FaultKind::Stall};
    eo.StallDuration = opts.StallDuration;
    eo.Seed = opts.Seed;
    // Each worker holds at most one connection, plus stalls still sleeping.
    eo.Threads = std::max(64, opts.Threads * 4);
    eo.KeepAliveTimeout = std::chrono::seconds(5);
    auto in = std::make_unique<EmulatorLibrary>(eo);
    if (auto err = in->Start()) {
      report.Failures.push_back("the emulator did not start: " + err.Message());
      return report;
    }
    controller = std::move(in);
  } else {
    auto child = std::make_unique<EmulatorProgram>();
    if (auto err = child->Start(opts.EmulatorBinary, opts, token)) {
      report.Failures.push_back("the emulator did not start: " + err.Message());
      return report;
    }
    controller = std::move(child);
  }
  Controller& emu = *controller;

  auto http = std::make_shared<HTTPClient>();
  http->Timeout = opts.AttemptTimeout;
  const auto client = NewClient(emu.BaseURL(), WithHTTPClient(http), WithAuthProvider(NewStaticTokenProvider(token)),
                                WithRetryOptions(opts.Retry));
  const Context ctx = Background();

  // Runs `total` operations on `threads` workers, each filling its results.
  auto runWorkers = [&](std::int64_t total, int threads, bool measure, std::vector<WorkerResult>& results) {
    std::atomic<std::int64_t> next{0};
    std::vector<std::atomic<std::int64_t>> started(static_cast<std::size_t>(threads));
    for (auto& s : started) s = 0;
    std::atomic<bool> done{false};
    // A call that outlives its bound by far would never return: say which
    // one and stop the process rather than wait forever.
    std::thread monitor([&] {
      const auto limit = report.Bound + std::chrono::seconds(30);
      while (!done.load()) {
        std::this_thread::sleep_for(milliseconds(100));
        const auto now = SteadyClock::now().time_since_epoch().count();
        for (std::size_t i = 0; i < started.size(); ++i) {
          const auto s = started[i].load();
          if (s != 0 && nanoseconds(now - s) > limit) {
            std::fprintf(stderr, "soak: worker %zu has been in one call for more than %s; giving up\n", i,
                         FormatDuration(limit).c_str());
            std::abort();
          }
        }
      }
    });
    std::vector<std::thread> pool;
    for (int w = 0; w < threads; ++w) {
      pool.emplace_back([&, w] {
        WorkerResult& out = results[static_cast<std::size_t>(w)];
        for (std::int64_t step = 0;; ++step) {
          const std::int64_t index = next.fetch_add(1);
          if (index >= total) break;
          const Op op = kCycle[step % kCycleLength];
          const std::int64_t cycle = step / kCycleLength + (measure ? 0 : 1'000'000);
          const auto t0 = SteadyClock::now();
          started[static_cast<std::size_t>(w)] = t0.time_since_epoch().count();
          const Error err = runOp(*client, ctx, op, w, cycle);
          const nanoseconds took = SteadyClock::now() - t0;
          started[static_cast<std::size_t>(w)] = 0;
          if (!measure) continue;
          out.samples.push_back({op, took});
          std::string kind;
          if (!err) {
            ++out.successes;
            kind = "success";
          } else {
            kind = classify(opName(op), err);
            if (err.Message().find(token) != std::string::npos) ++out.leaks;
            if (kind.empty()) {
              ++out.unclearCount;
              if (out.unclear.size() < 3) out.unclear.push_back(fmt::format("{}: {}", opName(op), err.Message()));
              kind = "unclear";
            } else {
              ++out.errors[kind];
            }
          }
          if (took > out.slowest) {
            out.slowest = took;
            out.slowestCall = fmt::format("{} ({})", opName(op), kind);
          }
          if (took > report.Bound) {
            ++out.overBoundCount;
            if (out.overBound.size() < 3) {
              out.overBound.push_back(fmt::format("{} took {} ({})", opName(op), FormatDuration(took),
                                                  err ? err.Message() : "success"));
            }
          }
          if (opts.Progress && (index + 1) % std::max<std::int64_t>(1, total / 10) == 0) {
            std::fprintf(stderr, "soak: %lld of %lld operations\n", static_cast<long long>(index + 1),
                         static_cast<long long>(total));
          }
        }
      });
    }
    for (auto& t : pool) t.join();
    done = true;
    monitor.join();
  };

  // A warm-up whose results are dropped: the first calls set up what stays
  // for the life of the process (libcurl's global state, the allocator's
  // per-thread arenas), which must not count as growth.
  {
    std::vector<WorkerResult> warmUp(static_cast<std::size_t>(opts.Threads));
    runWorkers(static_cast<std::int64_t>(opts.Threads) * static_cast<std::int64_t>(kCycleLength), opts.Threads, false,
               warmUp);
  }
  // The soak's own records are made before the first measurement, so they
  // do not count as growth either.
  std::vector<WorkerResult> results(static_cast<std::size_t>(opts.Threads));
  for (auto& r : results) r.samples.reserve(static_cast<std::size_t>(2 * opts.Operations / opts.Threads + 16));
  trimHeap();
  report.FDsBefore = OpenFDs();
  report.ThreadsBefore = ThreadCount();
  report.RSSBeforeKiB = ResidentKiB();
  report.HeapBeforeKiB = HeapInUseKiB();
  emu.ResetCounters();

  const auto start = SteadyClock::now();
  runWorkers(opts.Operations, opts.Threads, true, results);
  report.Elapsed = SteadyClock::now() - start;

  // The emulator's stalled handlers may still sleep and the server may still
  // be closing the connections the clients dropped: give them time.
  const auto settleUntil = SteadyClock::now() + opts.StallDuration + std::chrono::seconds(3);
  do {
    trimHeap();
    report.FDsAfter = OpenFDs();
    report.ThreadsAfter = ThreadCount();
    if (report.FDsAfter <= report.FDsBefore + opts.FDMargin && report.ThreadsAfter <= report.ThreadsBefore) break;
    std::this_thread::sleep_for(milliseconds(50));
  } while (SteadyClock::now() < settleUntil);
  report.RSSAfterKiB = ResidentKiB();
  report.HeapAfterKiB = HeapInUseKiB();

  emu.Stop();
  report.Faults = emu.Faults();
  report.Requests = emu.Requests();

  std::map<std::string, std::vector<nanoseconds>> perOp;
  for (auto& r : results) {
    report.Successes += r.successes;
    for (const auto& [k, n] : r.errors) report.Errors[k] += n;
    report.Unclear += r.unclearCount;
    for (auto& s : r.unclear) {
      if (report.UnclearSamples.size() < 8) report.UnclearSamples.push_back(std::move(s));
    }
    report.OverBound += r.overBoundCount;
    for (auto& s : r.overBound) {
      if (report.OverBoundSamples.size() < 8) report.OverBoundSamples.push_back(std::move(s));
    }
    report.SecretLeaks += r.leaks;
    if (r.slowest > report.Slowest) {
      report.Slowest = r.slowest;
      report.SlowestCall = r.slowestCall;
    }
    for (const auto& s : r.samples) perOp[std::string(opName(s.op))].push_back(s.took);
    report.Operations += static_cast<std::int64_t>(r.samples.size());
  }
  for (auto& [name, v] : perOp) {
    std::sort(v.begin(), v.end());
    LatencyStats st;
    st.Count = static_cast<std::int64_t>(v.size());
    st.P50 = v[v.size() / 2];
    st.P99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    st.Max = v.back();
    report.PerOperation[name] = st;
  }

  if (report.Operations != opts.Operations) {
    report.Failures.push_back(fmt::format("{} of {} operations ran", report.Operations, opts.Operations));
  }
  if (report.Unclear > 0) report.Failures.push_back(fmt::format("{} unclear errors", report.Unclear));
  if (report.OverBound > 0) {
    report.Failures.push_back(fmt::format("{} calls took longer than the bound", report.OverBound));
  }
  if (report.SecretLeaks > 0) report.Failures.push_back(fmt::format("{} error texts hold the token", report.SecretLeaks));
  if (report.FDsAfter > report.FDsBefore + opts.FDMargin) {
    report.Failures.push_back(fmt::format("file descriptors {} -> {}", report.FDsBefore, report.FDsAfter));
  }
  if (report.ThreadsAfter > report.ThreadsBefore) {
    report.Failures.push_back(fmt::format("threads {} -> {}", report.ThreadsBefore, report.ThreadsAfter));
  }
  if (report.HeapAfterKiB > report.HeapBeforeKiB + opts.HeapMarginKiB) {
    report.Failures.push_back(fmt::format("heap in use {} KiB -> {} KiB", report.HeapBeforeKiB, report.HeapAfterKiB));
  }
  if (report.RSSAfterKiB > report.RSSBeforeKiB + opts.RSSMarginKiB) {
    report.Failures.push_back(fmt::format("resident memory {} KiB -> {} KiB", report.RSSBeforeKiB, report.RSSAfterKiB));
  }
  return report;
}

std::string FormatReport(const SoakOptions& opts, const SoakReport& r) {
  std::string out;
  auto line = [&out](std::string s) {
    out += s;
    out += '\n';
  };
  const auto& retry = opts.Retry;
  line(fmt::format("soak: {} operations from {} threads sharing one Client; {:.0f}% faults (503, reset, cutoff, stall), seed {}",
                   r.Operations, opts.Threads, opts.FaultRate * 100, opts.Seed));
  line(fmt::format("  per attempt {}, stall {}, {} retries waiting {} x{} up to {}; bound per call {}",
                   FormatDuration(opts.AttemptTimeout), FormatDuration(opts.StallDuration), retry.MaxRetries,
                   FormatDuration(retry.InitialDelay), retry.Multiplier, FormatDuration(retry.MaxDelay),
                   FormatDuration(r.Bound)));
  line(fmt::format("  elapsed {}; the emulator received {} controller requests and injected 503={} reset={} cutoff={} stall={}",
                   FormatDuration(duration_cast<milliseconds>(r.Elapsed)), r.Requests, r.Faults.count("503") ? r.Faults.at("503") : 0,
                   r.Faults.count("reset") ? r.Faults.at("reset") : 0, r.Faults.count("cutoff") ? r.Faults.at("cutoff") : 0,
                   r.Faults.count("stall") ? r.Faults.at("stall") : 0));
  line(fmt::format("  successes: {}", r.Successes));
  line("  errors:");
  for (const auto& [kind, n] : r.Errors) line(fmt::format("    {:<50} {}", kind, n));
  line(fmt::format("  unclear errors: {}", r.Unclear));
  for (const auto& s : r.UnclearSamples) line("    " + s);
  line(fmt::format("  over the bound: {}", r.OverBound));
  for (const auto& s : r.OverBoundSamples) line("    " + s);
  line(fmt::format("  error texts holding the token: {}", r.SecretLeaks));
  line(fmt::format("  slowest call: {} {}", FormatDuration(duration_cast<std::chrono::microseconds>(r.Slowest)), r.SlowestCall));
  line(fmt::format("  {:<26} {:>6} {:>10} {:>10} {:>10}", "operation", "calls", "p50", "p99", "max"));
  for (const auto& [name, st] : r.PerOperation) {
    auto us = [](nanoseconds d) { return FormatDuration(duration_cast<std::chrono::microseconds>(d)); };
    line(fmt::format("  {:<26} {:>6} {:>10} {:>10} {:>10}", name, st.Count, us(st.P50), us(st.P99), us(st.Max)));
  }
  line(fmt::format("  file descriptors: before {}, after {}", r.FDsBefore, r.FDsAfter));
  line(fmt::format("  threads: before {}, after {}", r.ThreadsBefore, r.ThreadsAfter));
  line(fmt::format("  resident memory: before {} KiB, after {} KiB ({:+} KiB)", r.RSSBeforeKiB, r.RSSAfterKiB,
                   r.RSSAfterKiB - r.RSSBeforeKiB));
  line(fmt::format("  resident now: {} KiB anonymous, {} KiB file-backed", statusKiB("RssAnon:"), statusKiB("RssFile:")));
  line(fmt::format("  heap in use: before {} KiB, after {} KiB ({:+} KiB)", r.HeapBeforeKiB, r.HeapAfterKiB,
                   r.HeapAfterKiB - r.HeapBeforeKiB));
  if (r.Passed()) {
    line("  result: PASS");
  } else {
    std::string why;
    for (const auto& f : r.Failures) why += (why.empty() ? "" : "; ") + f;
    line("  result: FAIL: " + why);
  }
  return out;
}

}  // namespace tolvane::robustness
