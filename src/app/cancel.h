#pragma once

// SIGINT and SIGTERM only set a flag; long operations poll it at their own
// points so that a run always unwinds in order.
void installSignalHandlers();
void handleCancelSignal(int signal);
bool isCancelled();
