#pragma once
// A libcurl multi handle (a connection pool) and the loop that runs transfers
// on it. Several threads may run transfers on one loop at once, so that the
// HTTP/2 streams of concurrent operations share one connection: the first
// thread that finds nobody driving the loop drives every transfer on it until
// its own has ended, then hands the loop to a thread whose transfer still runs.
// The loop has no thread of its own, and with one user at a time it is a plain
// poll loop.

#include <curl/curl.h>

#include <condition_variable>
#include <mutex>

#include "internal/http/tls_watchdog.hpp"
#include "tolvane/v2/context.hpp"
#include "tolvane/v2/error.hpp"

namespace tolvane::internal::http {

class MultiLoop;

// One transfer as a loop runs it: an easy handle set up for it, the context it
// belongs to, and the checks its owner makes between libcurl's steps.
class LoopTransfer {
 public:
  LoopTransfer(CURL* easy, const Context& ctx) : Easy(easy), Ctx(ctx) {}
  virtual ~LoopTransfer() = default;
  LoopTransfer(const LoopTransfer&) = delete;
  LoopTransfer& operator=(const LoopTransfer&) = delete;

  struct Verdict {
    bool Stop = false;  // end the transfer now, with Err (none: as it stands)
    Error Err;
    int PollMs = 1000;  // how long the loop may wait before asking again
  };
  // Asked on the driving thread each time round, while libcurl has not ended
  // the transfer; it may read the handle and what its callbacks collected.
  [[nodiscard]] virtual Verdict Check() = 0;

  CURL* const Easy;
  const Context& Ctx;
  SocketWatch Watch;  // the sockets of the new connections it opens

  // The outcome, once Run has returned: libcurl's result when libcurl ended
  // the transfer; the multi handle's failure when the loop itself failed; or
  // else the error its check stopped it with (none: stopped as it stood).
  CURLcode Code = CURLE_OK;
  CURLMcode MultiCode = CURLM_OK;
  Error OwnErr;

 private:
  friend class MultiLoop;
  bool done_ = false;      // the loop let go of it
  bool attached_ = false;  // on the multi handle
  bool ended_ = false;     // ends in this round of the loop
  LoopTransfer* next_ = nullptr;  // in the loop's list of waiting or of active transfers
  std::condition_variable turn_;  // done, or the loop wants a driver
};

class MultiLoop {
 public:
  // maxConnects: the size of the connection cache, all hosts together.
  explicit MultiLoop(long maxConnects);
  // No transfer may be running; closes every pooled connection.
  ~MultiLoop();
  MultiLoop(const MultiLoop&) = delete;
  MultiLoop& operator=(const MultiLoop&) = delete;

  // Whether libcurl could make the multi handle; Run fails every transfer otherwise.
  [[nodiscard]] bool Ready() const { return multi_ != nullptr; }

  // Runs t until libcurl ends it, its check stops it, or the loop fails. The
  // handle is off the multi handle afterwards; what libcurl knows of the
  // transfer can be read from it. A cancellation of t's context wakes the
  // loop at once; t's check reports it.
  void Run(LoopTransfer& t);

 private:
  // Runs every transfer on the loop until own has ended; called and returns
  // with lock held.
  void drive(std::unique_lock<std::mutex>& lock, LoopTransfer& own);
  // Takes t off the multi handle; the lock is not held.
  void detach(LoopTransfer& t);

  SocketOwners owners_;  // declared first: the multi handle's clean-up closes sockets through it
  CURLM* multi_ = nullptr;
  std::mutex mu_;
  bool driving_ = false;
  // Lists linked through the transfers themselves, so that the loop never
  // allocates: it runs other threads' transfers and must not fail for them.
  LoopTransfer* waiting_ = nullptr;  // not yet on the multi handle, the newest first
  LoopTransfer* active_ = nullptr;   // on it; touched only by the driving thread
};

}  // namespace tolvane::internal::http
