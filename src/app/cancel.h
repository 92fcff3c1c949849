#pragma once

#include "sysio/cancel_check.h"

// SIGINT, SIGTERM and SIGQUIT only set a flag; long operations poll it at
// their own points so that a run always unwinds in order. SIGHUP is ignored:
// a dropped session must not end a flash half-way.
void installSignalHandlers();
// The keeper's: SIGINT and SIGTERM set the same request, but interrupted
// calls restart, since the keeper sees the request in its waits (which a
// signal ends whatever the flags) and passes it on to the tool it runs.
// SIGQUIT and SIGHUP keep their default actions.
void installRestartingStopHandlers();
void handleCancelSignal(int signal);
// Whether a signal asked the run to stop.
bool isCancelled();
// The signal that asked last, to be passed on as it came; 0 when none did.
int cancelSignal();
// The same as the cancel check that the tool hands down to what it runs.
CancelCheck signalCancelCheck();
