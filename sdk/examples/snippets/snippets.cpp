// The README's code, compiled with the examples so that it stays right: each
// region between two "// [name]" lines is a README block, as it stands there
// (scripts/docs checks that), and the reference's page of examples shows the
// same regions (docs/examples.md). Never run: it names no real controller.

// [minimal program]
#include <tolvane/v2/tolvane.hpp>

#include <cstdio>

int main() {
  auto client = tolvane::NewClient("https://controller.example", tolvane::WithLogger(tolvane::DefaultLogger()));
  auto apps = client->ShowApps(tolvane::Background(), tolvane::AppKey{.Organization = "kob2"}, "EU");
  if (!apps) std::fprintf(stderr, "%s\n", apps.error().Message().c_str());
}
// [minimal program]

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace snippets {

const std::string url = "https://controller.example";

// What the observer's snippet takes for a tracing library.
struct Span {
  void SetAttribute(const std::string&, const std::string&) {}
  void SetAttribute(const std::string&, long) {}
  void AddEvent(const std::string&, std::initializer_list<std::pair<std::string, std::int64_t>>) {}
  void SetError(const std::string&) {}
  void End() {}
};
struct Tracer {
  Span StartSpan(const std::string&) { return {}; }
};

// [observer]
class TracingObserver final : public tolvane::CallObserver {
 public:
  void OnCallStart(const tolvane::CallStart& c) override {
    std::lock_guard lock(mu_);
    auto& span = spans_[std::string(c.RequestID)] = tracer_.StartSpan(std::string(c.Operation));
    span.SetAttribute("http.method", std::string(c.Method));
    span.SetAttribute("http.url", std::string(c.URL));  // passwords already replaced by xxxxx
  }
  void OnAttempt(const tolvane::AttemptInfo& a) override {
    std::lock_guard lock(mu_);
    spans_[std::string(a.Call.RequestID)].AddEvent("attempt", {{"n", a.Attempt}, {"status", a.StatusCode}});
  }
  void OnCallEnd(const tolvane::CallEnd& c) override {
    std::lock_guard lock(mu_);
    auto it = spans_.find(std::string(c.Call.RequestID));
    it->second.SetAttribute("http.status_code", c.StatusCode);
    if (c.Err) it->second.SetError(c.Err.Message());
    it->second.End();
    spans_.erase(it);
  }

 private:
  Tracer tracer_;
  std::mutex mu_;  // one Client's calls run on many threads
  std::map<std::string, Span> spans_;
};

auto client = tolvane::NewClient(url, tolvane::WithObserver(std::make_shared<TracingObserver>()));
// [observer]

void waitForInstance(const tolvane::Context& ctx, const tolvane::AppInstanceKey& instanceKey) {
  // [wait]
  tolvane::WaitOptions opts;                       // every 10 s, at most 5 minutes
  opts.OnFailedPoll = tolvane::FailedPoll::kEndIfNotFound;
  opts.Progress = [](const tolvane::WaitProgress& p) {
    std::fprintf(stderr, "poll %lld: %s\n", static_cast<long long>(p.Poll),
                 p.PollError ? p.PollError.Message().c_str() : p.State.c_str());
  };
  auto inst = tolvane::WaitForAppInstance(ctx, *client, instanceKey, tolvane::AppKey{}, "EU", opts);
  if (!inst) {
    if (const auto* w = tolvane::As<tolvane::WaitError>(inst.error())) { /* w->Why: a failure state or the timeout */ }
  }
  // [wait]
}

void keepConnections() {
  // [connection reuse]
  auto client = tolvane::NewClient(url, tolvane::WithConnectionReuse());   // or WithConnectionReuse({.IdleTimeout = ...})
  // [connection reuse]
}

void applyManifest(const tolvane::Context& ctx) {
  // [manifest]
  auto manifest = tolvane::ReadManifest({"deploy/"});  // or built in code: manifest->Add(app, "EU")
  if (!manifest) {
    if (const auto* m = tolvane::As<tolvane::ManifestError>(manifest.error())) { /* m->Problems: file, line, column */ }
    return;
  }
  auto client = tolvane::NewClient(url, tolvane::WithConnectionReuse({.MaxIdleConns = 16}));
  auto plan = tolvane::MakePlan(ctx, *client, *manifest, {.Region = "EU", .Replace = false, .Prune = false});
  if (!plan) return;
  auto done = tolvane::Apply(ctx, *client, *plan, {.Parallel = 16});
  for (std::size_t i = 0; i < plan->Steps.size(); ++i) { /* plan->Steps[i], done.Results[i].Outcome, .Err */ }
  // [manifest]
}

}  // namespace snippets
