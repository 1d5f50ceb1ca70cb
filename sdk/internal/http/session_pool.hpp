#pragma once
// Sessions kept across the operations of one Client: each a connection pool
// with its easy handle, taken by an operation for its call and given back
// after it, so the next operation on any thread rides on the connections (and
// TLS sessions) of the ones before; and the pool they all share for origins
// that speak HTTP/2, where concurrent operations multiplex on one connection.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/http/multiplex_lane.hpp"
#include "internal/http/session.hpp"
#include "tolvane/v2/http.hpp"

namespace tolvane::internal::http {

// How many sessions a pool keeps while they are idle, and for how long.
struct KeepSettings {
  // A session idle this long is closed, with its connections.
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(90);
  // Idle sessions kept at most; the longest idle goes first. Each holds the
  // connections of one call at a time, so this bounds the idle connections
  // per host. 0: the number of cores + 1.
  std::size_t MaxIdle = 0;
};

class SessionPool {
 public:
  explicit SessionPool(KeepSettings keep = {});
  // Closes every idle session and the shared pool. No session is taken then:
  // the owner (a Client and its copies, or a transport of NewTransport)
  // outlives every transport that took one.
  ~SessionPool();
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  // The session idle the shortest time, or a new one. Every kept session was
  // made for the settings of the last Take: when these differ, the kept ones
  // are closed and a new lane starts, since settings change only between
  // operations, and a connection must never outlive the trust it was verified
  // under.
  [[nodiscard]] std::unique_ptr<Session> Take(const HTTPClient& settings);
  // Keeps a session taken from here for the next operation; one taken under
  // settings that have been replaced since (it has the old lane) is closed.
  void Give(std::unique_ptr<Session> session);

 private:
  struct Idle {
    std::unique_ptr<Session> Kept;  // with the settings it was made for
    std::chrono::steady_clock::time_point Since;
  };
  void reap();

  KeepSettings keep_;
  PoolSettings poolSettings_;
  std::mutex mu_;
  std::condition_variable cv_;  // stopping
  std::vector<Idle> idle_;      // the longest idle first; all made for laneSettings_, all on lane_
  std::shared_ptr<MultiplexLane> lane_;  // for laneSettings_; sessions of other settings keep theirs
  HTTPClient laneSettings_;
  bool stopping_ = false;
  std::thread reaper_;  // closes sessions idle beyond IdleTimeout; started with the first Give
};

}  // namespace tolvane::internal::http
