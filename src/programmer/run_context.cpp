#include "programmer/run_context.h"

#include "console/status_line.h"

void showCancelled(RunContext& run) {
  if (run.cancelledShown)
    return;
  run.cancelledShown = true;
  printOutcome(run.console, "Cancelled");
}
