// vexlo apply of a manifest against the emulator 10 ms away (the relay of
// delay_relay.hpp between them):
//
//   apply_bench --vexlo=PATH --figure=P16 [--apps=10 --instances=1000 --parallel=16]
//       the apply of a manifest with that many apps and instances (split
//       evenly among the apps and the emulator's two cloudlets) as a whole
//       vexlo process, in seconds, against the floor of ceil(calls / parallel)
//       round trips of 20 ms, the calls being those the emulator counted
//   apply_bench --vexlo=PATH --figure=P17 [the same flags]
//       the same manifest applied, then applied again: the calls of the
//       second apply per organization and region the manifest names,
//       against the two list calls that are the goal; any change it makes
//       fails the figure
//
// The last line is
//   figure <id> ours=<value> baseline=<value> unit=<unit>
// and the exit status is non-zero when vexlo fails or the emulator does not
// hold what the manifest says afterwards.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "bench_records.hpp"
#include "delay_relay.hpp"
#include "tolvane/emulator/emulator.hpp"
#include "testing/process.hpp"

namespace {

using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kToken = "bench-token";
constexpr auto kOneWay = std::chrono::milliseconds(10);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "apply_bench: %s\n", what.c_str());
  std::exit(1);
}

// apps apps and instances instances, in the JSON lines form.
std::string manifest(int apps, int instances) {
  std::string out;
  for (int a = 0; a < apps; ++a) {
    out += R"({"kind":"App","key":{"organization":"kob2","name":"app-)" + std::to_string(a) +
           R"(","version":"1.0"},"deployment":"kubernetes","image_path":"nginx:1.25","defaultFlavor":{"name":"EU.small"}})"
           "\n";
  }
  for (int i = 0; i < instances; ++i) {
    out += R"({"kind":"AppInstance","key":{"organization":"kob2","name":"inst-)" + std::to_string(i) +
           R"(","cloudlet_key":{"organization":"MarveskOP","name":")" + (i % 2 == 0 ? "Munich" : "Lisbon") +
           R"("}},"app_key":{"organization":"kob2","name":"app-)" + std::to_string(i % apps) + R"(","version":"1.0"}})" +
           "\n";
  }
  return out;
}

std::int64_t total(const std::map<std::string, std::int64_t>& counts) {
  std::int64_t n = 0;
  for (const auto& [path, count] : counts) n += count;
  return n;
}

class Run {
 public:
  Run(std::string vexlo, int apps, int instances, int parallel)
      : vexlo_(std::move(vexlo)), apps_(apps), instances_(instances), parallel_(parallel) {
    tolvane::emulator::EmulatorOptions o;
    o.Tokens = {kToken};
    emu_ = std::make_unique<tolvane::emulator::Emulator>(o);
    if (auto err = emu_->Start()) die("the emulator did not start: " + err.Message());
    relay_ = std::make_unique<tolvane::bench::DelayRelay>(emu_->Port(), kOneWay);
    std::string t = (fs::temp_directory_path() / "apply-bench-XXXXXX").string();
    dir_ = fs::path(mkdtemp(t.data()));
    std::ofstream(dir_ / "manifest.json") << manifest(apps, instances);
  }
  ~Run() { fs::remove_all(dir_); }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // One vexlo apply: its time in seconds and the emulator's request counts.
  double Apply(std::map<std::string, std::int64_t>& counts) {
    emu_->ResetCounters();
    tolvane::testing::ProcessOptions o;
    o.Args = {"--url",   "http://127.0.0.1:" + std::to_string(relay_->Port()),
              "--region", "EU",
              "apply",   "-f",
              (dir_ / "manifest.json").string(), "--parallel",
              std::to_string(parallel_)};
    o.Env = {{"VEXLO_TOKEN", kToken}, {"XDG_CONFIG_HOME", (dir_ / "config").string()}};
    o.Drop = [](std::string_view name) { return name.rfind("VEXLO_", 0) == 0; };
    const auto start = SteadyClock::now();
    const auto r = tolvane::testing::RunProgram(vexlo_, o, std::chrono::minutes(10));
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    if (r.Status != 0) die("vexlo apply failed with status " + std::to_string(r.Status) + ": " + r.Err.substr(0, 2000));
    counts = emu_->RequestCounts();
    if (emu_->AppKeys("EU").size() != static_cast<std::size_t>(apps_) ||
        emu_->InstanceKeys("EU").size() != static_cast<std::size_t>(instances_)) {
      die("the emulator does not hold what the manifest says");
    }
    return seconds;
  }

  [[nodiscard]] int Parallel() const { return parallel_; }

 private:
  std::string vexlo_;
  int apps_, instances_, parallel_;
  std::unique_ptr<tolvane::emulator::Emulator> emu_;
  std::unique_ptr<tolvane::bench::DelayRelay> relay_;
  fs::path dir_;
};

std::string describe(const std::map<std::string, std::int64_t>& counts) {
  std::string out;
  for (const auto& [path, count] : counts) {
    out += (out.empty() ? "" : ", ") + path.substr(path.rfind('/') + 1) + " " + std::to_string(count);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using tolvane::bench::TakeFlag;
  const std::string figure = TakeFlag(argc, argv, "figure", "");
  const std::string vexlo = TakeFlag(argc, argv, "vexlo", "");
  const int apps = std::atoi(TakeFlag(argc, argv, "apps", "10").c_str());
  const int instances = std::atoi(TakeFlag(argc, argv, "instances", "1000").c_str());
  const int parallel = std::atoi(TakeFlag(argc, argv, "parallel", "16").c_str());
  if (argc > 1) die(std::string("unknown argument ") + argv[1]);
  if (vexlo.empty()) die("--vexlo=PATH is needed");
  if (apps < 1 || instances < 0 || parallel < 1) die("--apps, --parallel: at least 1; --instances: at least 0");
  if (figure != "P16" && figure != "P17") die("--figure=P16 or P17");

  Run run(vexlo, apps, instances, parallel);
  std::map<std::string, std::int64_t> counts;
  const double first = run.Apply(counts);
  const std::int64_t calls = total(counts);
  const double roundTrip = 2 * std::chrono::duration<double>(kOneWay).count();
  const double floor = static_cast<double>((calls + parallel - 1) / parallel) * roundTrip;
  std::fprintf(stderr, "P16: %d apps, %d instances, --parallel %d: %.3f s for %lld calls (%s); floor %.3f s\n", apps,
               instances, parallel, first, static_cast<long long>(calls), describe(counts).c_str(), floor);
  if (figure == "P16") {
    std::printf("figure P16 ours=%.3f baseline=%.3f unit=s\n", first, floor);
    return 0;
  }
  const double second = run.Apply(counts);
  std::int64_t lists = 0;
  for (const char* path : {"/api/v1/auth/ctrl/ShowApp", "/api/v1/auth/ctrl/ShowAppInst"}) {
    if (auto it = counts.find(path); it != counts.end()) lists += it->second;
  }
  std::fprintf(stderr, "P17: applied again in %.3f s: %s\n", second, describe(counts).c_str());
  if (total(counts) != lists) die("applied again, it made calls besides the lists: " + describe(counts));
  // One organization in one region.
  std::printf("figure P17 ours=%lld baseline=2 unit=calls/pair\n", static_cast<long long>(lists));
  return 0;
}
