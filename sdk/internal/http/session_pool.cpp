// The pool of sessions a Client keeps across its operations: taking and giving
// back a session, the shared HTTP/2 pool they join, the reaper that closes
// what has been idle too long, and the bound on how many sessions are kept.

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
  std::shared_ptr<MultiplexLane> lane;
  {
    std::lock_guard lock(mu_);
    if (!lane_ || !sameSettings(laneSettings_, settings)) [[unlikely]] {
      // Every idle session was made for the old settings. The old lane closes
      // when the last operation that holds it ends.
      lane_ = std::make_shared<MultiplexLane>(static_cast<long>(keep_.MaxIdle));
      laneSettings_ = settings;
      stale.swap(idle_);
    } else if (!idle_.empty()) {
      found = std::move(idle_.back().Kept);
      idle_.pop_back();
    }
    if (!found) lane = lane_;
  }
  if (!found) [[unlikely]] {
    found = std::make_unique<Session>(settings, poolSettings_);
    found->ShareMultiplexed(std::move(lane));
  }
  return found;
}

void SessionPool::Give(std::unique_ptr<Session> session) {
  if (!session) return;
  std::unique_ptr<Session> replaced;  // both closed outside the lock
  std::vector<Idle> over;
  {
    std::lock_guard lock(mu_);
    if (session->Multiplexed() != lane_) [[unlikely]] {
      // Taken before the settings changed: its trust is no longer the pool's.
      replaced = std::move(session);
    } else {
      idle_.push_back(Idle{std::move(session), SteadyClock::now()});
    }
    if (idle_.size() > keep_.MaxIdle) [[unlikely]] {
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
    const auto now = SteadyClock::now();
    std::vector<Idle> expired;
    auto end =
        std::find_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return now < i.Since + keep_.IdleTimeout; });
    std::move(idle_.begin(), end, std::back_inserter(expired));
    idle_.erase(idle_.begin(), end);
    std::shared_ptr<MultiplexLane> lane = lane_;
    lock.unlock();
    expired.clear();  // closes their connections
    // With none idle it looks again an idle timeout later: a session (or the
    // shared pool) used meanwhile expires after that, so no return needs to
    // wake it (a wake-up per call cost a third of a loopback call).
    auto due = now + keep_.IdleTimeout;
    if (lane) due = std::min(due, lane->CloseIfIdle(keep_.IdleTimeout));
    lane.reset();
    lock.lock();
    if (!idle_.empty()) due = std::min(due, idle_.front().Since + keep_.IdleTimeout);
    if (stopping_) break;
    cv_.wait_until(lock, due);
  }
  // Closes what is left: the pool goes away.
  std::vector<Idle> rest = std::move(idle_);
  lock.unlock();
}

}  // namespace tolvane::internal::http
