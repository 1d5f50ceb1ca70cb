#pragma once
// Ctrl-C: during a controller call it ends the call through its context;
// elsewhere (and on a second Ctrl-C) it ends the process at once.

#include "tolvane/v2/context.hpp"

namespace vexlo {

// Blocks SIGINT in every thread and takes it on a thread of its own, so
// cancel runs outside a signal handler. Call once, before any other thread.
void StartSignalThread(tolvane::CancelFunc cancel);

// Whether a Ctrl-C has come.
[[nodiscard]] bool Interrupted();

// While alive, Ctrl-C cancels the call's context instead of ending the process.
class CallScope {
 public:
  CallScope();
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

}  // namespace vexlo
