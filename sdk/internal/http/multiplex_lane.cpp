// The shared HTTP/2 pool of a Client: the origins known to multiplex, the
// leases of its loop, and its closing once idle.

#include "internal/http/multiplex_lane.hpp"

#include <algorithm>

namespace tolvane::internal::http {

using SteadyClock = std::chrono::steady_clock;

MultiplexLane::MultiplexLane(long maxConnects) : maxConnects_(maxConnects) {}

bool MultiplexLane::Knows(const std::string& origin) const {
  if (!any_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(mu_);
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

void MultiplexLane::Learn(const std::string& origin) {
  std::lock_guard lock(mu_);
  if (origins_.size() >= kMaxOrigins || std::find(origins_.begin(), origins_.end(), origin) != origins_.end()) return;
  origins_.push_back(origin);
  any_.store(true, std::memory_order_release);
}

void MultiplexLane::Forget(const std::string& origin) {
  std::lock_guard lock(mu_);
  std::erase(origins_, origin);
  any_.store(!origins_.empty(), std::memory_order_release);
}

MultiplexLane::Lease MultiplexLane::Acquire() {
  std::lock_guard lock(mu_);
  if (!loop_) loop_ = std::make_shared<MultiLoop>(maxConnects_);
  ++inUse_;
  return Lease(this, loop_);
}

MultiplexLane::Lease& MultiplexLane::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    lane_ = o.lane_;
    loop_ = std::move(o.loop_);
    o.lane_ = nullptr;
  }
  return *this;
}

void MultiplexLane::Lease::release() {
  if (lane_ == nullptr) return;
  {
    std::lock_guard lock(lane_->mu_);
    --lane_->inUse_;
    lane_->lastUsed_ = SteadyClock::now();
  }
  lane_ = nullptr;
  loop_.reset();  // the last one out closes a loop the lane has let go of
}

SteadyClock::time_point MultiplexLane::CloseIfIdle(std::chrono::nanoseconds idle) {
  std::shared_ptr<MultiLoop> closing;  // closed outside the lock
  std::lock_guard lock(mu_);
  if (!loop_) return SteadyClock::time_point::max();
  const auto due = lastUsed_ + idle;
  if (inUse_ > 0) return SteadyClock::now() + idle;
  if (SteadyClock::now() < due) return due;
  closing = std::move(loop_);
  return SteadyClock::time_point::max();
}

}  // namespace tolvane::internal::http
