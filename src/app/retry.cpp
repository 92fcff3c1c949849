#include "app/retry.h"

#include <stdio.h>

#include <chrono>

#include "app/cancel.h"
#include "console/status_line.h"
#include "serial/line_state.h"
#include "sysio/deadline.h"

namespace {

constexpr size_t kCountdownTextSize = 128;
constexpr std::chrono::microseconds kRedrawInterval{7500};
constexpr double kMsPerSecond = 1000.0;

}  // namespace

bool retryWithCountdown(const Clock& clock, Callback action, Callback recovery, int retries,
                        const char* label, int waitMs, int* retriesUsed) {
  // Invoking an empty action throws before anything else happens.
  if (action()) {
    return true;
  }
  for (int retry = 0; retry < retries; ++retry) {
    // No retry can bring a lost line back: give up without a countdown, and
    // without "Cancelled", since nobody asked the run to stop.
    if (isLineLost()) {
      return false;
    }
    if (!countdown(clock, label, waitMs)) {
      showCancelled();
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
  if (isCancelled()) {
    showCancelled();
  }
  return false;
}

bool retryWithCountdown(const Clock& clock, Callback action, int retries, const char* label,
                        int waitMs, int* retriesUsed) {
  return retryWithCountdown(clock, action, Callback(), retries, label, waitMs, retriesUsed);
}

bool countdown(const Clock& clock, const char* label, int waitMs) {
  if (isCancelled()) {
    return false;
  }
  if (waitMs <= 0) {
    return true;
  }
  // Without a clock there is nothing to count: the retry goes ahead at once.
  const Deadline deadline{std::chrono::milliseconds(waitMs), clock};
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
        printStatus(text);
      } else {
        printStatusUpdate(text);
      }
    }
    if (isCancelled()) {
      return false;
    }
    // A signal cuts the sleep short; the flag is then seen on the next pass.
    clock.sleep(clock.context, kRedrawInterval);
  }
}
