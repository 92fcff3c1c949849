#include "app/cancel.h"

#include <signal.h>

namespace {
// Process-wide, because a signal handler is the only one that sets it and it
// can reach nothing else; a run reads it through its cancel check.
volatile sig_atomic_t cancelRequested = 0;
}  // namespace

void handleCancelSignal(int /*signal*/) {
  cancelRequested = 1;
}

void installSignalHandlers() {
  // No SA_RESTART: a blocked call returns EINTR and the caller sees the flag
  // at its next check instead of waiting out its full time limit.
  struct sigaction action {};
  action.sa_handler = handleCancelSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGQUIT, &action, nullptr);
  // An ssh session that drops: the flash goes on to its end, whatever
  // becomes of its console.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGHUP, &ignore, nullptr);
}

bool isCancelled() {
  return cancelRequested != 0;
}

CancelCheck signalCancelCheck() {
  return {[](const void*) { return isCancelled(); }};
}
