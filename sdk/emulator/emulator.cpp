// The emulator's public face: the lifecycle, the test hooks and the admin
// operations, each handed to its implementation (impl.hpp).

#include "tolvane/emulator/emulator.hpp"

#include <exception>

#include "emulator/impl.hpp"
#include "emulator/seed.hpp"

namespace tolvane::emulator {

Emulator::Emulator(EmulatorOptions options) : impl_(std::make_unique<EmulatorImpl>(std::move(options))) {}
// Stop() runs here even after an explicit Stop() or without any Start(), so the implementation has
// to accept both.
Emulator::~Emulator() { Stop(); }

// Turns standard exceptions into an Error, so callers have one way of failure to handle.
Error Emulator::Start() {
  try {
    return impl_->Start();
  } catch (const std::exception& e) {  // threads or memory could not be had
    return Errorf("cannot start the emulator: {}", e.what());
  }
}
void Emulator::Stop() { impl_->Stop(); }
// Moves the phase from Serving to Stopping and from no other phase, so a call before serving or
// after stopping changes nothing. Ready() turns false at once, but nothing is shut down here; that
// takes Stop().
void Emulator::Drain() {
  auto serving = EmulatorImpl::Phase::Serving;
  impl_->phase_.compare_exchange_strong(serving, EmulatorImpl::Phase::Stopping);
}
std::string Emulator::BaseURL() const { return impl_->baseURL_; }
int Emulator::Port() const { return impl_->port_; }

// The store answers with an HTTP-like status; anything but 200 becomes false and its message is
// dropped.
bool Emulator::SetInstanceState(const std::string& region, const AppInstanceKey& key, const std::string& state) {
  return impl_->store_.SetInstanceState(region, key, state).Status == 200;
}

std::optional<std::string> Emulator::InstanceState(const std::string& region, const AppInstanceKey& key) const {
  return impl_->store_.InstanceState(region, key);
}

std::vector<AppKey> Emulator::AppKeys(const std::string& region) const { return impl_->store_.AppKeys(region); }

std::vector<AppInstanceKey> Emulator::InstanceKeys(const std::string& region) const {
  return impl_->store_.InstanceKeys(region);
}

void Emulator::AddCloudlet(CloudletSeed seed) { impl_->store_.AddCloudlet(std::move(seed)); }

// One reason is held at a time: a second call before the first is used replaces it.
void Emulator::FailNextCreateAppInst(std::string reason) {
  std::lock_guard lock(impl_->hookMu_);
  impl_->failNextCreate_ = std::move(reason);
}

// Replies for a path queue in call order, each with its own count. Two calls with times 2 and 1
// leave two entries, not one of 3. A count of zero or less adds nothing.
void Emulator::InjectReply(const std::string& path, int status, std::string body, int times) {
  if (times <= 0) return;
  std::lock_guard lock(impl_->hookMu_);
  impl_->scripted_[path].push_back({status, std::move(body), times});
}

void Emulator::ExpireLoginTokens() {
  std::lock_guard lock(impl_->tokenMu_);
  impl_->tokens_.clear();
}

std::string Emulator::State() const { return StateManifest(impl_->store_.Snapshot()); }

Error Emulator::Load(const Manifest& manifest) {
  if (Outcome o = impl_->Load(manifest); o.Status != 200) return SeedError(o);
  return {};
}

Error Emulator::Reset() {
  if (Outcome o = impl_->store_.Reset(); o.Status != 200) return NewError(o.Message);
  return {};
}

Error Emulator::SetFaults(FaultSettings settings, std::optional<uint64_t> seed) {
  return impl_->SetFaults(std::move(settings), seed);
}

// Sets only the rate to zero and passes the other current settings back unchanged, with no new
// seed.
void Emulator::ClearFaults() {
  FaultSettings off = impl_->CurrentFaults();
  off.Rate = 0;
  (void)impl_->SetFaults(std::move(off), std::nullopt);
}

FaultSettings Emulator::CurrentFaults() const { return impl_->CurrentFaults(); }

bool Emulator::Ready() const { return impl_->phase_ == EmulatorImpl::Phase::Serving; }

int64_t Emulator::RequestCount(std::string_view path) const {
  std::lock_guard lock(impl_->countMu_);
  // Uses find, since indexing would insert an entry for a path never requested, which a const
  // method cannot do. Such a path counts as 0.
  auto it = impl_->counts_.find(std::string(path));
  return it == impl_->counts_.end() ? 0 : it->second;
}

std::map<std::string, int64_t> Emulator::RequestCounts() const {
  std::lock_guard lock(impl_->countMu_);
  // The copy is made while the lock is still held, so the caller gets a consistent map that later
  // requests do not change.
  return impl_->counts_;
}

FaultStats Emulator::Faults() const {
  std::lock_guard lock(impl_->countMu_);
  return impl_->faults_;
}

// Both are cleared under one hold of the lock, so no request can be counted between them. The
// fault settings stay as they are.
void Emulator::ResetCounters() {
  std::lock_guard lock(impl_->countMu_);
  impl_->counts_.clear();
  impl_->faults_ = {};
}

}  // namespace tolvane::emulator
