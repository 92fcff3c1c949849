#include <stdio.h>

#include "console/console_write.h"
#include "console/progress_renderer.h"
#include "sysio/standard_descriptors.h"

// No progress at all; only how the run ended, as one line on standard error,
// so that a silent run still tells its end.

namespace {

void show(DrawnLine& /*nothing drawn stays*/, const ProgressFields& fields, ProgressEvent event) {
  if (event != ProgressEvent::Outcome)
    return;
  char line[kStatusLineSize];
  const int formatted = snprintf(line, sizeof line, "%s\n", fields.text);
  if (formatted > 0 && static_cast<size_t>(formatted) < sizeof line)
    writeConsole(kStderr, line, static_cast<size_t>(formatted), kDrawTimeoutMs);
}

void nothing(DrawnLine& /*nothing shows*/) {}

}  // namespace

const ProgressRenderer kSilentProgress = {show, nothing, nothing};
