// End-to-end call figures, each against bare libcurl measured in the same run:
//
//   call_bench --figure=P4 [--calls=2000]   one ShowApp over loopback HTTP, p50 (µs)
//   call_bench --figure=P5 [--calls=2000]   the same over HTTPS, p50 (µs)
//   call_bench ... --observer=count          the same with an observer that counts
//                                            (its cost, under callgrind: bench/README.md)
//   call_bench --figure=P7 [--seconds=2 --rounds=3 --threads=16]
//                                            16 threads sharing one Client against
//                                            the emulator, calls per second
//   call_bench --figure=P7R [same flags]     the same against bare threads that
//                                            each keep their easy handle
//   call_bench --figure=P11 [--calls=200]    ShowApp over HTTPS through a relay that
//                                            delays 10 ms each way, p50 (ms), against
//                                            bare libcurl keeping its easy handle
//   call_bench --figure=P12 [--calls=2000]   the same over loopback HTTP, no relay (µs)
//   call_bench --figure=P15 [--seconds=2 --rounds=3 --threads=16]
//                                            16 threads sharing one Client over HTTPS
//                                            to an HTTP/2 server through the relay,
//                                            calls per second, against bare threads
//                                            that each keep their easy handle
//
// P4, P5, P11 and P12 talk to a static local server (a canned ShowApp reply);
// P15 to nghttpd serving the same reply; P7 to the controller emulator. For P4, P5 and P7 the baseline does what a
// bare libcurl program does for the same request: a new easy handle per call,
// so a new connection (and, over HTTPS, a full handshake) each time. Ours and the baseline run in alternating
// blocks so that drift of the machine affects both alike. The last line is
//   figure <id> ours=<value> baseline=<value> unit=<unit>
// and the exit status is non-zero when any call fails.

#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_records.hpp"
#include "delay_relay.hpp"
#include "tolvane/emulator/emulator.hpp"
#include "testing/h2_server.hpp"
#include "testing/test_certificate.hpp"
#include "tolvane/v2/tolvane.hpp"

namespace {

using SteadyClock = std::chrono::steady_clock;
namespace json = tolvane::internal::json;

constexpr const char* kToken = "bench-token";
constexpr const char* kRegion = "EU";
constexpr const char* kShowAppPath = "/api/v1/auth/ctrl/ShowApp";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "call_bench: %s\n", what.c_str());
  std::exit(1);
}

tolvane::AppKey benchAppKey() {
  return tolvane::AppKey{.Organization = "kob2", .Name = "edge-app-demo", .Version = "1.0.0"};
}

tolvane::NewAppInput benchAppInput() {
  tolvane::NewAppInput input;
  input.Region = kRegion;
  input.App.Key = benchAppKey();
  input.App.Deployment = "kubernetes";
  input.App.ImageType = "ImageTypeDocker";
  input.App.ImagePath = "docker.example.com/kob2/edge-app-demo:1.0.0";
  input.App.DefaultFlavor.Name = "EU.small";
  input.App.RequiredOutboundConnections = std::vector<tolvane::SecurityRule>{
      tolvane::SecurityRule{.PortRangeMax = 443, .PortRangeMin = 443, .Protocol = "tcp", .RemoteCIDR = "0.0.0.0/0"}};
  return input;
}

template <typename T>
std::string marshal(const T& v) {
  auto text = json::Marshal(v);
  if (!text) die("marshal: " + text.error().Message());
  return *text;
}

// The canned ShowApp reply: one record.
std::string cannedReply() {
  tolvane::App app = benchAppInput().App;
  app.CreatedAt = "2024-03-01T10:00:00.123456Z";
  app.UpdatedAt = app.CreatedAt;
  return "[" + marshal(app) + "]";
}

// A server that answers ShowApp with one canned record. While asked to, it
// keeps the shape of the last request (method, path, body size, and each
// header's name and the length of its value), so that a figure can check that
// both sides send the same request.
class StaticServer {
 public:
  explicit StaticServer(const tolvane::testing::TestCertificate* cert) {
    if (cert != nullptr) {
      server_ = std::make_unique<httplib::SSLServer>(cert->Certificate(), cert->Key());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) die("server set-up failed");
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Without it the reply waits for a delayed ACK behind the TLS session tickets.
    server_->set_tcp_nodelay(true);
    // A kept connection serves any number of requests (cpp-httplib closes it
    // after 5 by default).
    server_->set_keep_alive_max_count(1'000'000);
    server_->set_keep_alive_timeout(120);
    reply_ = cannedReply();
    server_->Post(kShowAppPath, [this](const httplib::Request& req, httplib::Response& res) {
      if (recording_.load(std::memory_order_relaxed)) {
        std::string shape = req.method + " " + req.path + " " + std::to_string(req.body.size());
        for (const auto& [name, value] : req.headers) {
          // The server's own entries for the socket's addresses.
          if (name.starts_with("LOCAL_") || name.starts_with("REMOTE_")) continue;
          shape += " " + name + ":" + std::to_string(value.size());
        }
        std::lock_guard lock(mu_);
        shape_ = std::move(shape);
      }
      res.set_content(reply_, "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) die("bind failed");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    base_ = std::string(cert != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  ~StaticServer() {
    server_->stop();
    thread_.join();
  }
  StaticServer(const StaticServer&) = delete;
  StaticServer& operator=(const StaticServer&) = delete;
  [[nodiscard]] const std::string& BaseURL() const { return base_; }
  [[nodiscard]] int Port() const { return port_; }

  // The shape of the request that call sends.
  std::string ShapeOf(const std::function<std::string()>& call) {
    recording_ = true;
    std::string err = call();
    recording_ = false;
    if (!err.empty()) die(err);
    std::lock_guard lock(mu_);
    return shape_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string reply_;
  std::atomic<bool> recording_{false};
  std::mutex mu_;
  std::string shape_;
  int port_ = 0;
  std::string base_;
};

// The bare libcurl request: the same method, URL, headers and body as our
// ShowApp sends, on a new easy handle per call, or on one easy handle that the
// caller keeps (and with it its connection). A kept one is used by one thread.
// Its request id is a constant as long as ours: the server reads the same
// bytes from both sides, and the bare side does not make one per call.
class BareCall {
 public:
  BareCall(std::string url, std::string body, std::string caPem, bool keep = false)
      : url_(std::move(url)), body_(std::move(body)), caPem_(std::move(caPem)) {
    for (const char* h : {"Content-Type: application/json", "Accept: application/json",
                          "X-Request-Id: 0123456789abcdef0123456789abcdef", "Expect:"}) {
      headers_ = curl_slist_append(headers_, h);
    }
    headers_ = curl_slist_append(headers_, (std::string("Authorization: Bearer ") + kToken).c_str());
    if (keep) {
      kept_ = curl_easy_init();
      if (kept_ == nullptr) die("curl_easy_init failed");
      setUp(kept_, &keptReply_);
    }
  }
  ~BareCall() {
    if (kept_ != nullptr) curl_easy_cleanup(kept_);
    curl_slist_free_all(headers_);
  }
  BareCall(const BareCall&) = delete;
  BareCall& operator=(const BareCall&) = delete;

  // The error text, or empty. Without a kept handle, threads may call at once.
  std::string operator()() {
    std::string ownReply;
    std::string& reply = kept_ != nullptr ? keptReply_ : ownReply;
    reply.clear();
    CURL* e = kept_;
    if (e == nullptr) {
      e = curl_easy_init();
      if (e == nullptr) return "curl_easy_init failed";
      setUp(e, &reply);
    }
    CURLcode rc = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (e != kept_) curl_easy_cleanup(e);
    if (rc != CURLE_OK) return curl_easy_strerror(rc);
    if (status != 200 || reply.empty() || reply[0] != '[') return "unexpected reply, status " + std::to_string(status);
    return {};
  }

 private:
  void setUp(CURL* e, std::string* reply) const {
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent().c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(
        e, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t s, std::size_t n, void* out) {
          static_cast<std::string*>(out)->append(p, s * n);
          return s * n;
        });
    curl_easy_setopt(e, CURLOPT_WRITEDATA, reply);
    if (!caPem_.empty()) {
      curl_blob blob{const_cast<char*>(caPem_.data()), caPem_.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
  }

  static const std::string& userAgent() {
    static const std::string ua = "tolvane/" + std::string(tolvane::Version());
    return ua;
  }

  std::string url_;
  std::string body_;
  std::string caPem_;
  curl_slist* headers_ = nullptr;
  CURL* kept_ = nullptr;
  std::string keptReply_;
};

// The cheapest useful observer: counts calls, attempts and bytes.
class CountingObserver final : public tolvane::CallObserver {
 public:
  void OnAttempt(const tolvane::AttemptInfo& a) override {
    attempts.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(a.BytesSent + a.BytesReceived, std::memory_order_relaxed);
  }
  void OnCallEnd(const tolvane::CallEnd&) override { calls.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<long> calls{0}, attempts{0};
  std::atomic<std::uint64_t> bytes{0};
};

// Our client; reuse keeps connections across its operations; observer is
// "none" or "count".
std::shared_ptr<tolvane::Client> newClient(const std::string& baseURL, const std::string& caPem, bool reuse = false,
                                           const std::string& observer = "none") {
  auto settings = std::make_shared<tolvane::HTTPClient>();
  settings->CAPem = caPem;
  std::vector<tolvane::Option> options{tolvane::WithHTTPClient(settings),
                                       tolvane::WithAuthProvider(tolvane::NewStaticTokenProvider(kToken))};
  if (reuse) options.push_back(tolvane::WithConnectionReuse());
  if (observer == "count") {
    options.push_back(tolvane::WithObserver(std::make_shared<CountingObserver>()));
  } else if (observer != "none") {
    die("unknown observer " + observer + " (want none or count)");
  }
  return tolvane::NewClient(baseURL, std::move(options));
}

using Call = std::function<std::string()>;
// Makes the call one thread runs (a bare one keeps its own handle).
using CallMaker = std::function<Call()>;

// Our call: one ShowApp on the shared client, the record checked.
// The key and region are the caller's, made once, as the bare side's URL and
// body are; the context is made per call, as callers do.
std::string ourCall(const tolvane::Client& client) {
  static const tolvane::AppKey key = benchAppKey();
  static const std::string region = kRegion;
  auto app = client.ShowApp(tolvane::Background(), key, region);
  if (!app) return app.error().Message();
  if (app->Key != key) return "wrong record";
  return {};
}

// A baseline that sent less would spare the server work, and the figure
// would then weigh the requests instead of the clients.
void checkSameRequest(StaticServer& server, const Call& ours, const Call& bare) {
  const std::string a = server.ShapeOf(ours);
  const std::string b = server.ShapeOf(bare);
  if (a != b) die("the baseline's request differs from ours:\n  ours: " + a + "\n  bare: " + b);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// P4 and P5: p50 latency of single calls, in µs.
// side: "both", or "ours"/"bare" alone (for profiling one side).
int latencyFigure(const char* figure, bool tls, int calls, const std::string& side, const std::string& observer) {
  auto cert = tls ? std::make_unique<tolvane::testing::TestCertificate>() : nullptr;
  StaticServer server(cert.get());
  const std::string caPem = cert ? cert->PEM() : std::string();
  auto client = newClient(server.BaseURL(), caPem, false, observer);
  tolvane::AppFilter filter;
  filter.App.Key = benchAppKey();
  filter.Region = kRegion;
  BareCall bare(server.BaseURL() + kShowAppPath, marshal(filter), caPem);
  checkSameRequest(server, [&] { return ourCall(*client); }, [&] { return bare(); });

  auto timeOne = [](const Call& call, std::vector<double>* out) {
    auto start = SteadyClock::now();
    std::string err = call();
    auto end = SteadyClock::now();
    if (!err.empty()) die(err);
    if (out != nullptr) out->push_back(std::chrono::duration<double, std::micro>(end - start).count());
  };
  const Call ours = [&] { return ourCall(*client); };
  const Call base = [&] { return bare(); };
  const bool runOurs = side != "bare";
  const bool runBare = side != "ours";
  for (int i = 0; i < std::max(10, calls / 40); ++i) {
    if (runOurs) timeOne(ours, nullptr);
    if (runBare) timeOne(base, nullptr);
  }
  std::vector<double> ourTimes, baseTimes;
  constexpr int kBlocks = 20;
  const int perBlock = std::max(1, calls / kBlocks);
  for (int b = 0; b < kBlocks; ++b) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool oursNow = (turn == 0) == (b % 2 == 0);
      if (!(oursNow ? runOurs : runBare)) continue;
      for (int i = 0; i < perBlock; ++i) timeOne(oursNow ? ours : base, oursNow ? &ourTimes : &baseTimes);
    }
  }
  std::fprintf(stderr, "%s: %zu calls each; ours p50 %.1f p90 %.1f µs; bare libcurl p50 %.1f p90 %.1f µs\n", figure,
               ourTimes.size(), percentile(ourTimes, 0.5), percentile(ourTimes, 0.9), percentile(baseTimes, 0.5),
               percentile(baseTimes, 0.9));
  std::printf("figure %s ours=%.1f baseline=%.1f unit=us\n", figure, percentile(ourTimes, 0.5),
              percentile(baseTimes, 0.5));
  return 0;
}

// Calls per second of `threads` threads, each running the call that
// makeCall gives it, for `seconds`.
double throughput(const CallMaker& makeCall, int threads, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::string firstError;
  std::mutex mu;
  std::vector<std::thread> workers;
  const auto start = SteadyClock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, call = makeCall()] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        std::string err = call();
        if (!err.empty()) {
          failed.fetch_add(1);
          std::lock_guard lock(mu);
          if (firstError.empty()) firstError = err;
          break;
        }
        ++n;
      }
      done.fetch_add(n);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  if (failed.load() > 0) die("a call failed: " + firstError);
  return static_cast<double>(done.load()) / elapsed;
}

// The calls per second of ours and of the baseline in each round, the two
// taking turns (which goes first alternates); side: "both", "ours" or "bare".
std::pair<std::vector<double>, std::vector<double>> alternatingRates(const CallMaker& ours, const CallMaker& base,
                                                                     int threads, double seconds, int rounds,
                                                                     const std::string& side) {
  std::vector<double> ourRates, baseRates;
  for (int r = 0; r < rounds; ++r) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool oursNow = (turn == 0) == (r % 2 == 0);
      if (side != "both" && oursNow != (side == "ours")) continue;
      (oursNow ? ourRates : baseRates).push_back(throughput(oursNow ? ours : base, threads, seconds));
    }
  }
  return {std::move(ourRates), std::move(baseRates)};
}

// The rates of every round, on standard error; what tells the variant ("": the figure's only one).
void reportRates(const std::string& figure, const std::string& what, int threads, int rounds, double seconds,
                 const std::vector<double>& ours, const std::vector<double>& bare) {
  const std::string name = what.empty() ? figure : figure + " " + what;
  std::fprintf(stderr, "%s: %d threads, %d rounds of %.1f s each:", name.c_str(), threads, rounds, seconds);
  for (std::size_t i = 0; i < std::max(ours.size(), bare.size()); ++i) {
    std::fprintf(stderr, " ours %.0f/s bare %.0f/s;", i < ours.size() ? ours[i] : 0.0, i < bare.size() ? bare[i] : 0.0);
  }
  std::fprintf(stderr, "\n");
}

// P7: calls per second of threads sharing one Client against the emulator.
// With kept, the Client keeps its connections and the bare threads each keep
// their easy handle (and connection).
int concurrencyFigure(const char* figure, bool kept, int threads, double seconds, int rounds,
                      const std::string& side) {
  tolvane::emulator::EmulatorOptions opts;
  opts.Tokens = {kToken};
  opts.Form = tolvane::emulator::ReplyForm::Array;
  opts.Threads = std::max(64, 4 * threads);
  tolvane::emulator::Emulator emu(opts);
  if (auto err = emu.Start()) die("emulator: " + err.Message());
  auto client = newClient(emu.BaseURL(), "", kept);
  if (auto err = client->CreateApp(tolvane::Background(), benchAppInput())) die("CreateApp: " + err.Message());
  tolvane::AppFilter filter;
  filter.App.Key = benchAppKey();
  filter.Region = kRegion;
  const std::string url = emu.BaseURL() + kShowAppPath;
  const std::string body = marshal(filter);
  auto shared = std::make_shared<BareCall>(url, body, "");
  const CallMaker ours = [&] { return Call([&] { return ourCall(*client); }); };
  const CallMaker base = [&]() -> Call {
    if (!kept) return [shared] { return (*shared)(); };
    auto own = std::make_shared<BareCall>(url, body, "", true);
    return [own] { return (*own)(); };
  };
  if (auto err = ours()(); !err.empty()) die(err);
  if (auto err = base()(); !err.empty()) die(err);

  auto [ourRates, baseRates] = alternatingRates(ours, base, threads, seconds, rounds, side);
  reportRates(figure, "", threads, rounds, seconds, ourRates, baseRates);
  std::printf("figure %s ours=%.0f baseline=%.0f unit=calls/s\n", figure, median(ourRates), median(baseRates));
  return 0;
}

// P15: calls per second of threads sharing one Client that keeps its
// connections, over HTTPS to an HTTP/2 server through the delay relay, where
// the Client's calls go out as streams of one connection; against bare
// threads that each keep their easy handle, and so each its own connection.
// The same without the relay is shown beside: there the one connection, and
// the one thread that drives it, are the bound.
int multiplexFigure(const char* figure, int threads, double seconds, int rounds, const std::string& side) {
  tolvane::testing::H2Server server(std::map<std::string, std::string>{{kShowAppPath, cannedReply()}});
  if (!server.Available()) die(server.Problem());
  const std::string caPem = server.CertificatePEM();
  tolvane::bench::DelayRelay relay(server.Port(), std::chrono::milliseconds(10));
  tolvane::AppFilter filter;
  filter.App.Key = benchAppKey();
  filter.Region = kRegion;
  const std::string body = marshal(filter);

  double oursAtRelay = 0, bareAtRelay = 0;
  for (bool relayed : {true, false}) {
    const std::string base = relayed ? "https://127.0.0.1:" + std::to_string(relay.Port()) : server.BaseURL();
    auto client = newClient(base, caPem, true);
    const CallMaker ours = [&] { return Call([&] { return ourCall(*client); }); };
    const CallMaker bare = [&]() -> Call {
      auto own = std::make_shared<BareCall>(base + kShowAppPath, body, caPem, true);
      return [own] { return (*own)(); };
    };
    // The first answer tells the Client that the server speaks HTTP/2.
    if (auto err = ours()(); !err.empty()) die(err);
    auto [ourRates, baseRates] = alternatingRates(ours, bare, threads, seconds, rounds, side);
    reportRates(figure, relayed ? "through the relay" : "loopback, no relay", threads, rounds, seconds, ourRates,
                baseRates);
    if (relayed) {
      oursAtRelay = median(ourRates);
      bareAtRelay = median(baseRates);
    }
  }
  std::printf("figure %s ours=%.0f baseline=%.0f unit=calls/s\n", figure, oursAtRelay, bareAtRelay);
  return 0;
}

// P11, P12: p50 latency of single calls of a Client that keeps its
// connections against a bare libcurl program that keeps its one easy handle,
// over HTTPS through the delay relay (P11, in ms) or over loopback HTTP (P12,
// in µs); a Client without reuse is shown beside. Every side runs in turn in
// blocks.
// side: "both", or "ours"/"bare" alone (for profiling one side).
int keptLatencyFigure(const char* figure, bool tls, bool relayed, int calls, const std::string& side) {
  auto cert = tls ? std::make_unique<tolvane::testing::TestCertificate>() : nullptr;
  StaticServer server(cert.get());
  const std::string caPem = cert ? cert->PEM() : std::string();
  std::unique_ptr<tolvane::bench::DelayRelay> relay;
  std::string base = server.BaseURL();
  if (relayed) {
    relay = std::make_unique<tolvane::bench::DelayRelay>(server.Port(), std::chrono::milliseconds(10));
    base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(relay->Port());
  }
  tolvane::AppFilter filter;
  filter.App.Key = benchAppKey();
  filter.Region = kRegion;
  BareCall bare(base + kShowAppPath, marshal(filter), caPem, true);
  auto client = newClient(base, caPem, true);
  auto fresh = newClient(base, caPem, false);
  checkSameRequest(server, [&] { return ourCall(*client); }, [&] { return bare(); });

  struct Side {
    const char* Name;
    Call Run;
    std::vector<double> Times;
  };
  // The figure is the first against the second; the rest are shown beside.
  std::vector<Side> sides;
  sides.push_back({"reuse on", [&] { return ourCall(*client); }, {}});
  sides.push_back({"bare libcurl, kept handle", [&] { return bare(); }, {}});
  sides.push_back({"reuse off", [&] { return ourCall(*fresh); }, {}});
  if (side != "both") sides = {sides[side == "ours" ? 0 : 1]};

  const double scale = relayed ? 1e-3 : 1.0;  // ms or µs
  auto timeOne = [&](Side& s, bool keep) {
    auto start = SteadyClock::now();
    std::string err = s.Run();
    auto end = SteadyClock::now();
    if (!err.empty()) die(std::string(s.Name) + ": " + err);
    if (keep) s.Times.push_back(std::chrono::duration<double, std::micro>(end - start).count() * scale);
  };
  for (int i = 0; i < std::max(3, calls / 40); ++i) {
    for (auto& s : sides) timeOne(s, false);
  }
  constexpr int kBlocks = 10;
  const int perBlock = std::max(1, calls / kBlocks);
  for (int b = 0; b < kBlocks; ++b) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& s = sides[(k + static_cast<std::size_t>(b)) % sides.size()];
      for (int i = 0; i < perBlock; ++i) timeOne(s, true);
    }
  }
  const char* unit = relayed ? "ms" : "us";
  std::fprintf(stderr, "%s: %zu calls each, p50 (p90) in %s:", figure, sides[0].Times.size(), unit);
  for (const auto& s : sides) {
    std::fprintf(stderr, " %s %.1f (%.1f);", s.Name, percentile(s.Times, 0.5), percentile(s.Times, 0.9));
  }
  std::fprintf(stderr, "\n");
  std::printf("figure %s ours=%.2f baseline=%.2f unit=%s\n", figure, percentile(sides[0].Times, 0.5),
              percentile(sides[std::min<std::size_t>(1, sides.size() - 1)].Times, 0.5), unit);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using tolvane::bench::TakeFlag;
  const std::string figure = TakeFlag(argc, argv, "figure", "");
  const int calls = std::atoi(TakeFlag(argc, argv, "calls", "2000").c_str());
  const double seconds = std::atof(TakeFlag(argc, argv, "seconds", "2").c_str());
  const int rounds = std::atoi(TakeFlag(argc, argv, "rounds", "3").c_str());
  const int threads = std::atoi(TakeFlag(argc, argv, "threads", "16").c_str());
  const std::string side = TakeFlag(argc, argv, "side", "both");
  const std::string observer = TakeFlag(argc, argv, "observer", "none");
  if (argc > 1) die(std::string("unknown argument ") + argv[1]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (figure == "P4") return latencyFigure("P4", false, calls, side, observer);
  if (figure == "P5") return latencyFigure("P5", true, calls, side, observer);
  if (figure == "P7") return concurrencyFigure("P7", false, threads, seconds, rounds, side);
  if (figure == "P7R") return concurrencyFigure("P7R", true, threads, seconds, rounds, side);
  if (figure == "P11") return keptLatencyFigure("P11", true, true, calls, side);
  if (figure == "P12") return keptLatencyFigure("P12", false, false, calls, side);
  if (figure == "P15") return multiplexFigure("P15", threads, seconds, rounds, side);
  die("--figure=P4, P5, P7, P7R, P11, P12 or P15");
}
