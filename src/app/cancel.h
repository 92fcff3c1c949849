#pragma once

// SIGINT, SIGTERM and SIGQUIT only set a flag; long operations poll it at
// their own points so that a run always unwinds in order. SIGHUP is ignored:
// a dropped session must not end a flash half-way.
void installSignalHandlers();
void handleCancelSignal(int signal);
bool isCancelled();
// Draws "Cancelled" on the status line, once per run: nested steps that each
// notice the cancellation must not draw it again.
void showCancelled();
