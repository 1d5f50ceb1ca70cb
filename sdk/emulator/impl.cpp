// The emulator's implementation, its lifecycle: the options checked at
// start, the seed and the state file, and the server it runs.

#include "emulator/impl.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "emulator/seed.hpp"

namespace tolvane::emulator {

namespace {

// Gives the host part of baseURL_, so the result must be something a client can dial and a URL can
// hold.
std::string hostForURL(const std::string& listen) {
  // A wildcard address cannot be dialled everywhere; name the loopback.
  if (listen == "0.0.0.0" || listen.empty()) return "127.0.0.1";
  if (listen == "::") return "[::1]";
  // A colon marks an IPv6 address, whose own colons would run into the port's: fe80::1 on port
  // 8080 becomes [fe80::1]:8080.
  if (listen.find(':') != std::string::npos) return "[" + listen + "]";
  return listen;
}

Result<std::string> readPEM(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  // errno is read at once, before another call can overwrite the reason the open failed.
  if (!in) return Unexpected(Errorf("cannot read the TLS {} {}: {}", what, path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The secrets the request record removes besides the tokens the login issues.
std::vector<std::string> configuredSecrets(const EmulatorOptions& o) {
  std::vector<std::string> secrets = o.Tokens;
  secrets.push_back(o.Password);
  return secrets;
}

}  // namespace

// opts_ is declared before store_ and recorder_, so it is initialized first and both read the
// stored options; the parameter has been moved from by then.
EmulatorImpl::EmulatorImpl(EmulatorOptions options)
    : opts_(std::move(options)),
      store_(opts_.ReadyAfterPolls, opts_.ReadyAfterDelay, opts_.InstanceStates),
      recorder_(configuredSecrets(opts_)) {
  // Seeded at once, so that test hooks called before Start see the seed; a
  // state file is read by Start.
  auto seed = opts_.InitialState ? SeedFromManifest(*opts_.InitialState) : DefaultSeed();
  // A constructor has no error to return, so a failed seed is kept in seedError_ for Start to
  // report.
  if (!seed) {
    seedError_ = seed.error();
  } else if (Outcome o = store_.Seed(*seed); o.Status != 200) {
    seedError_ = SeedError(o);
  }
  faultSettings_ = {opts_.FaultRate, opts_.Faults, opts_.LatencyDuration, opts_.StallDuration, opts_.FaultLogin};
  // Keeps the rule that Kinds is never empty: no kinds given means all of them.
  if (faultSettings_.Kinds.empty()) faultSettings_.Kinds = *ParseFaultKinds({"all"});
  faulting_ = faultSettings_.Rate > 0;
  rng_.seed(opts_.Seed ? *opts_.Seed : std::random_device{}());
  manifestModified_ = NowRFC3339();
}

Error EmulatorImpl::Start() {
  std::lock_guard lifecycle(lifecycleMu_);
  if (started_) return NewError("emulator already started");
  // Set before the checks, so a Start that fails also uses up this object: a second call returns
  // "already started" whatever went wrong in the first.
  started_ = true;
  const auto& o = opts_;
  if (o.Port < 0 || o.Port > 65535) return Errorf("invalid port {}", o.Port);
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(o.FaultRate >= 0 && o.FaultRate <= 1)) return Errorf("fault rate {} is not between 0 and 1", o.FaultRate);
  if (o.ReadyAfterPolls < 0) return NewError("ready-after polls must not be negative");
  if (o.ReadyAfterDelay.count() < 0 || o.LatencyDuration.count() < 0 || o.StallDuration.count() < 0 ||
      o.TokenTTL.count() < 0) {
    return NewError("durations must not be negative");
  }
  // Unlike the durations above, zero is refused here.
  if (o.KeepAliveTimeout.count() <= 0 || o.RequestTimeout.count() <= 0) {
    return NewError("the idle and request timeouts must be above zero");
  }
  for (const auto& state : o.InstanceStates) {
    if (state.empty()) return NewError("an instance state must not be empty");
  }
  if (o.Threads < 1) return NewError("at least one thread is needed");
  if (o.TLSCertFile.empty() != o.TLSKeyFile.empty()) return NewError("a TLS certificate needs its key and vice versa");
  if (o.TLSCertPEM.empty() != o.TLSKeyPEM.empty()) return NewError("a TLS certificate needs its key and vice versa");
  if (!o.TLSCertFile.empty() && !o.TLSCertPEM.empty())
    return NewError("give the TLS certificate as a file or as PEM text, not both");
  if (o.Username.empty() != o.Password.empty()) return NewError("a user name needs a password and vice versa");
  if (seedError_) return seedError_;
  if (!o.StateFilePath.empty()) {
    auto file = StateFile::Open(o.StateFilePath);
    if (!file) return file.error();
    const bool holds = (*file)->HoldsState();
    // Only a seed given in the options conflicts with a file that holds a state; the default seed
    // loaded by the constructor does not.
    if (holds && o.InitialState) {
      return Errorf(
          "the state file {} holds a state already, so it takes no seed: start without one to serve that state, "
          "or give a new file",
          o.StateFilePath);
    }
    if (auto err = store_.Keep(**file, holds)) return err;
    // Moves only the pointer: the StateFile that store_ was just given stays at its address.
    stateFile_ = std::move(*file);
  }
  if (!o.RecordFile.empty()) {
    if (auto err = recorder_.Open(o.RecordFile)) return err;
  }

  http::ServerOptions so;
  so.Address = o.ListenAddress;
  so.Port = o.Port;
  so.CertPEM = o.TLSCertPEM;
  so.KeyPEM = o.TLSKeyPEM;
  // Replaces empty strings only, since a certificate given both as a file and as text was refused
  // above.
  if (!o.TLSCertFile.empty()) {
    auto cert = readPEM(o.TLSCertFile, "certificate");
    if (!cert) return cert.error();
    auto key = readPEM(o.TLSKeyFile, "key");
    if (!key) return key.error();
    so.CertPEM = std::move(*cert);
    so.KeyPEM = std::move(*key);
  }
  // Decided after the files are read, so that either source of a certificate turns TLS on.
  const bool tls = !so.CertPEM.empty();
  so.Threads = o.Threads;
  so.MaxBodyBytes = o.MaxBodyBytes;
  so.IdleTimeout = o.KeepAliveTimeout;
  // The head and the body each get the whole RequestTimeout: with 30 seconds, a request may take
  // nearly 60 to arrive.
  so.HeadTimeout = o.RequestTimeout;
  so.BodyTimeout = o.RequestTimeout;
  // The callbacks hold a bare this and run on the server's threads, so the server must stop before
  // the members go; the destructor's Stop sees to that.
  so.OnHead = [this](const http::RequestHead& head) { return OnHead(head); };
  so.OnRequest = [this](const http::Request& request) { return OnRequest(request); };
  so.OnRefused = [this](int status, std::string_view message, const http::RequestHead* head) {
    return OnRefused(status, message, head);
  };
  server_ = std::make_unique<http::Server>(std::move(so));
  if (auto err = server_->Start()) {
    server_.reset();
    return err;
  }
  // Asked of the server because port 0 passes the range check, yet is no port to dial.
  port_ = server_->Port();
  baseURL_ = fmt::format("{}://{}:{}", tls ? "https" : "http", hostForURL(o.ListenAddress), port_);
  // Comes last, so that Serving implies port_ and baseURL_ are set.
  phase_ = Phase::Serving;
  return {};
}

void EmulatorImpl::Stop() {
  std::lock_guard lifecycle(lifecycleMu_);
  // Changed before the server stops, so a handler still running can see Stopping; an emulator that
  // never served stays in Starting.
  if (phase_ == Phase::Serving) phase_ = Phase::Stopping;
  if (server_) server_->Stop();
}

Outcome EmulatorImpl::Load(const Manifest& manifest) {
  auto records = SeedFromManifest(manifest);
  if (!records) {
    Outcome refused{400, "the manifest cannot be loaded", {}};
    // Only a ManifestError carries a list of problems; another error leaves it empty under the
    // same 400.
    if (const auto* m = As<ManifestError>(records.error())) refused.Problems = m->Problems;
    return refused;
  }
  return store_.Load(*records);
}

}  // namespace tolvane::emulator
