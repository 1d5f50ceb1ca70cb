// The signal thread and the scope of a call that Ctrl-C ends through its context.

#include "interrupt.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>

#include "exit_codes.hpp"

namespace vexlo {
namespace {

std::atomic<bool> gInterrupted{false};
std::atomic<bool> gInCall{false};
tolvane::CancelFunc* gCancel = nullptr;

}  // namespace

CallScope::CallScope() { gInCall = true; }
CallScope::~CallScope() { gInCall = false; }

bool Interrupted() { return gInterrupted; }

void StartSignalThread(tolvane::CancelFunc cancel) {
  // Never destroyed: the signal thread may still be inside it while the
  // process exits.
  gCancel = new tolvane::CancelFunc(std::move(cancel));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (gInterrupted.exchange(true) || !gInCall) {
        // Nothing in flight to end cleanly, or asked twice: end now.
        [[maybe_unused]] const auto n = ::write(2, "\n", 1);
        _exit(kExitInterrupted);
      }
      (*gCancel)();
    }
  }).detach();
}

}  // namespace vexlo
