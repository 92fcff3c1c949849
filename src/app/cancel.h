#pragma once

#include "sysio/cancel_check.h"

// SIGINT, SIGTERM and SIGQUIT only set a flag; long operations poll it at
// their own points so that a run always unwinds in order. SIGHUP is ignored:
// a dropped session must not end a flash half-way.
void installSignalHandlers();
void handleCancelSignal(int signal);
// Whether a signal asked the run to stop.
bool isCancelled();
// The same as the cancel check that the tool hands down to what it runs.
CancelCheck signalCancelCheck();
