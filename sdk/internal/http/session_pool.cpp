// The pool of sessions a Client keeps across its operations: taking and giving
// back a session, the reaper that closes the ones idle too long, and the bound
// on how many are kept.

#include "internal/http/session_pool.hpp"

#include <algorithm>

namespace tolvane::internal::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

bool sameSettings(const HTTPClient& a, const HTTPClient& b) {
  return a.Timeout == b.Timeout && a.MaxResponseBodySize == b.MaxResponseBodySize && a.CAFile == b.CAFile &&
         a.CAPem == b.CAPem;
}

}  // namespace

SessionPool::SessionPool(KeepSettings keep) : keep_(keep) {
  if (keep_.MaxIdle == 0) keep_.MaxIdle = std::max(1U, std::thread::hardware_concurrency()) + 1;
  if (keep_.IdleTimeout <= std::chrono::nanoseconds::zero()) keep_.IdleTimeout = std::chrono::seconds(90);
  // libcurl refuses to reuse a connection idle longer than this (whole
  // seconds, rounded up), so one kept past its time is never used.
  poolSettings_.IdleConnTimeout = std::chrono::ceil<std::chrono::seconds>(keep_.IdleTimeout);
}

SessionPool::~SessionPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
}

std::unique_ptr<Session> SessionPool::Take(const HTTPClient& settings) {
  std::vector<Idle> stale;  // closed outside the lock
  std::unique_ptr<Session> found;
  {
    std::lock_guard lock(mu_);
    auto other = std::stable_partition(idle_.begin(), idle_.end(),
                                       [&](const Idle& i) { return sameSettings(i.Settings, settings); });
    std::move(other, idle_.end(), std::back_inserter(stale));
    idle_.erase(other, idle_.end());
    if (!idle_.empty()) {
      found = std::move(idle_.back().Kept);
      idle_.pop_back();
    }
  }
  if (found) return found;
  return std::make_unique<Session>(settings, poolSettings_);
}

void SessionPool::Give(const HTTPClient& settings, std::unique_ptr<Session> session) {
  if (!session) return;
  std::vector<Idle> over;  // closed outside the lock
  {
    std::lock_guard lock(mu_);
    idle_.push_back(Idle{std::move(session), settings, SteadyClock::now()});
    if (idle_.size() > keep_.MaxIdle) {
      const auto extra = static_cast<std::ptrdiff_t>(idle_.size() - keep_.MaxIdle);
      std::move(idle_.begin(), idle_.begin() + extra, std::back_inserter(over));
      idle_.erase(idle_.begin(), idle_.begin() + extra);
    }
    if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
  }
}

void SessionPool::reap() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // With none idle it looks again an idle timeout later: a session that
    // comes back meanwhile expires after that, so no return needs to wake it
    // (a wake-up per call cost a third of a loopback call).
    if (idle_.empty()) {
      cv_.wait_for(lock, keep_.IdleTimeout);
      continue;
    }
    const auto due = idle_.front().Since + keep_.IdleTimeout;
    if (SteadyClock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    std::vector<Idle> expired;
    const auto now = SteadyClock::now();
    auto end =
        std::find_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return now < i.Since + keep_.IdleTimeout; });
    std::move(idle_.begin(), end, std::back_inserter(expired));
    idle_.erase(idle_.begin(), end);
    lock.unlock();
    expired.clear();  // closes their connections
    lock.lock();
  }
  // Closes what is left: the pool goes away.
  std::vector<Idle> rest = std::move(idle_);
  lock.unlock();
}

}  // namespace tolvane::internal::http
