#include "app/cancel.h"

#include <signal.h>

#include "console/status_line.h"

namespace {
volatile sig_atomic_t cancelRequested = 0;
bool cancelledShown = false;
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

void showCancelled() {
  if (cancelledShown)
    return;
  cancelledShown = true;
  printOutcome("Cancelled");
}
