#pragma once

#include "app/callback.h"

// Runs `action`; after each failure counts down `waitMs` on the status line,
// runs `recovery` (if not empty) and tries again, at most `retries` more times.
// False when every try failed, the recovery failed, or a cancellation was seen.
// Each retry started is counted in `*retriesUsed`, if given.
bool retryWithCountdown(Callback action, Callback recovery, int retries, const char* label,
                        int waitMs, int* retriesUsed = nullptr);
bool retryWithCountdown(Callback action, int retries, const char* label, int waitMs,
                        int* retriesUsed = nullptr);

// Shows "<label>: <seconds>s" until `waitMs` has passed; false if cancelled.
bool countdown(const char* label, int waitMs);
