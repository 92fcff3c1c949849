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

// The chip's tty hung up or failed. Like a cancellation it stays set and ends
// the run at the next check, but it is no request of the user: no retry can
// bring the line back, so retries stop without a countdown and the run ends
// in "Failed".
void markLineLost();
bool isLineLost();
