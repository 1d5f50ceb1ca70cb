#pragma once
// The connection pool that the concurrent operations of one Client share for
// the origins seen to speak HTTP/2, so that their requests go out as streams
// of one connection instead of each opening its own. Origins that speak
// HTTP/1.1 stay on each operation's own pool, where transfers run in parallel
// on threads of their own.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/http/multi_loop.hpp"

namespace tolvane::internal::http {

class MultiplexLane {
 public:
  // maxConnects: the size of the shared pool's connection cache.
  explicit MultiplexLane(long maxConnects);
  MultiplexLane(const MultiplexLane&) = delete;
  MultiplexLane& operator=(const MultiplexLane&) = delete;

  // Whether origin ("scheme://host:port") was seen to answer over HTTP/2.
  [[nodiscard]] bool Knows(const std::string& origin) const;
  void Learn(const std::string& origin);
  // It answered over HTTP/1.1 after all (a server replaced behind its name).
  void Forget(const std::string& origin);

  // The shared loop for one transfer, kept alive and marked in use while the
  // lease lasts.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : lane_(o.lane_), loop_(std::move(o.loop_)) { o.lane_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }
    [[nodiscard]] MultiLoop* Loop() const { return loop_.get(); }

   private:
    friend class MultiplexLane;
    Lease(MultiplexLane* lane, std::shared_ptr<MultiLoop> loop) : lane_(lane), loop_(std::move(loop)) {}
    void release();
    MultiplexLane* lane_ = nullptr;
    std::shared_ptr<MultiLoop> loop_;
  };
  [[nodiscard]] Lease Acquire();

  // Closes the shared loop and its connections when no transfer has used it
  // for idle; returns when it would close it next (max(): it is not open).
  std::chrono::steady_clock::time_point CloseIfIdle(std::chrono::nanoseconds idle);

 private:
  // Origins learned at most: a chain of redirects must not grow this without bound.
  static constexpr std::size_t kMaxOrigins = 64;

  const long maxConnects_;
  mutable std::mutex mu_;
  std::atomic<bool> any_{false};  // an origin is known: lets HTTP/1.1-only clients skip the lock
  std::vector<std::string> origins_;
  std::shared_ptr<MultiLoop> loop_;
  int inUse_ = 0;
  std::chrono::steady_clock::time_point lastUsed_{};
};

}  // namespace tolvane::internal::http
