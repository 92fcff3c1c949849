#include "programmer/reset_pulse.h"

#include <chrono>

#include "console/status_line.h"

namespace {

// Each half of the pulse: the chip needs the line high this long to reset,
// and this long after the fall before it listens.
constexpr std::chrono::microseconds kResetHalfPulse{7500};

}  // namespace

bool pulseReset(const ResetLink& line, const Clock& clock, const char* stage) {
  if (!line.setLevel(line.context, true))
    return false;
  if (stage != nullptr)
    setStage(stage);
  clock.sleep(clock.context, kResetHalfPulse);
  if (!line.setLevel(line.context, false))
    return false;
  clock.sleep(clock.context, kResetHalfPulse);
  return true;
}
