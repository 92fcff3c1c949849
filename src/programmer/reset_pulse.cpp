#include "programmer/reset_pulse.h"

#include <unistd.h>

#include "console/status_line.h"

namespace {

// Each half of the pulse: the chip needs the line high this long to reset,
// and this long after the fall before it listens.
constexpr useconds_t kResetHalfPulseUs = 7500;

}  // namespace

bool pulseReset(ResetLine& line, const char* stage) {
  if (!line.setLevel(true))
    return false;
  if (stage != nullptr)
    setStage(stage);
  usleep(kResetHalfPulseUs);
  if (!line.setLevel(false))
    return false;
  usleep(kResetHalfPulseUs);
  return true;
}
