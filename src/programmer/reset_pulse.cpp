#include "programmer/reset_pulse.h"

#include <chrono>

#include "console/status_line.h"
#include "programmer/pauses.h"

bool pulseReset(Console& console, const ResetLink& line, const Clock& clock, const char* stage) {
  if (!line.setLevel(line.context, true))
    return false;
  if (stage != nullptr)
    setStage(console, stage);
  clock.sleep(clock.context, kResetHalfPulse);
  if (!line.setLevel(line.context, false))
    return false;
  clock.sleep(clock.context, kResetHalfPulse);
  return true;
}
