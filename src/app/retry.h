#pragma once

#include "app/callback.h"
#include "programmer/run_context.h"

// Runs `action`; after each failure counts down `waitMs` of the run's clock on
// the status line,
// runs `recovery` (if not empty) and tries again, at most `retries` more times.
// False when every try failed, the recovery failed, or a cancellation was seen.
// Each retry started is counted in `*retriesUsed`, if given.
bool retryWithCountdown(RunContext& run, Callback action, Callback recovery, int retries,
                        const char* label, int waitMs, int* retriesUsed = nullptr);
bool retryWithCountdown(RunContext& run, Callback action, int retries, const char* label,
                        int waitMs, int* retriesUsed = nullptr);

// Shows "<label>: <seconds>s" until `waitMs` has passed on the run's clock;
// false if cancelled.
bool countdown(RunContext& run, const char* label, int waitMs);
