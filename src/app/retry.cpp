#include "app/retry.h"

#include <stdio.h>

#include <chrono>

#include "console/status_line.h"
#include "programmer/pauses.h"
#include "sysio/deadline.h"

namespace {

constexpr size_t kCountdownTextSize = 128;
constexpr double kMsPerSecond = 1000.0;

}  // namespace

bool retryWithCountdown(RunContext& run, Callback action, Callback recovery, int retries,
                        const char* label, int waitMs, int* retriesUsed) {
  // Invoking an empty action throws before anything else happens.
  if (action()) {
    return true;
  }
  for (int retry = 0; retry < retries; ++retry) {
    // No retry can bring a lost line back: give up without a countdown, and
    // without "Cancelled", since nobody asked the run to stop.
    if (run.lineLost) {
      return false;
    }
    if (!countdown(run, label, waitMs)) {
      showCancelled(run);
      return false;
    }
    if (retriesUsed != nullptr)
      ++*retriesUsed;
    // A failed recovery leaves its own stage on the line: nothing is drawn.
    if (!recovery.empty() && !recovery()) {
      return false;
    }
    if (action()) {
      return true;
    }
  }
  if (run.cancelled()) {
    showCancelled(run);
  }
  return false;
}

bool retryWithCountdown(RunContext& run, Callback action, int retries, const char* label,
                        int waitMs, int* retriesUsed) {
  return retryWithCountdown(run, action, Callback(), retries, label, waitMs, retriesUsed);
}

bool countdown(RunContext& run, const char* label, int waitMs) {
  if (run.cancelled()) {
    return false;
  }
  if (waitMs <= 0) {
    return true;
  }
  // Without a clock there is nothing to count: the retry goes ahead at once.
  const Deadline deadline{std::chrono::milliseconds(waitMs), *run.clock};
  if (!deadline.started()) {
    return true;
  }
  for (bool first = true;; first = false) {
    const int remaining = deadline.remainingMs();
    if (remaining == 0) {
      return true;
    }
    char text[kCountdownTextSize];
    const int length = snprintf(text, sizeof text, "%s: %.1fs", label, remaining / kMsPerSecond);
    // A text that does not fit is not drawn, but the wait still runs its course.
    if (length >= 0 && static_cast<size_t>(length) < sizeof text) {
      // The first text starts the countdown; the later ones are its newer times.
      if (first) {
        printStatus(run.console, text);
      } else {
        printStatusUpdate(run.console, text);
      }
    }
    if (run.cancelled()) {
      return false;
    }
    // A signal cuts the sleep short; the flag is then seen on the next pass.
    run.clock->sleep(run.clock->context, kCountdownRedraw);
  }
}
