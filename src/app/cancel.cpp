#include "app/cancel.h"

#include <signal.h>

namespace {
// Process-wide, because a signal handler is the only one that sets it and it
// can reach nothing else; a run reads it through its cancel check. It holds
// the signal that asked, 0 while none has.
volatile sig_atomic_t cancelRequested = 0;

void catchStop(int signal, int flags) {
  struct sigaction action {};
  action.sa_handler = handleCancelSignal;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}
}  // namespace

void handleCancelSignal(int signal) {
  cancelRequested = signal;
}

void installSignalHandlers() {
  // No SA_RESTART: a blocked call returns EINTR and the caller sees the flag
  // at its next check instead of waiting out its full time limit.
  catchStop(SIGTERM, 0);
  catchStop(SIGINT, 0);
  catchStop(SIGQUIT, 0);
  // An ssh session that drops: the flash goes on to its end, whatever
  // becomes of its console.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGHUP, &ignore, nullptr);
}

void installRestartingStopHandlers() {
  catchStop(SIGINT, SA_RESTART);
  catchStop(SIGTERM, SA_RESTART);
}

bool isCancelled() {
  return cancelRequested != 0;
}

int cancelSignal() {
  return cancelRequested;
}

CancelCheck signalCancelCheck() {
  return {[](const void*) { return isCancelled(); }};
}
