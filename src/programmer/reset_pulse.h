#pragma once

#include "console/console.h"
#include "gpio/reset_link.h"
#include "sysio/clock.h"

// The chip's reset pulse on its reset line: high long enough for the chip to
// reset, then low as long again before it listens, timed on `clock`. `stage`, when given, is
// shown once the line is high, so that a line that cannot be driven shows
// no restart. False when a level could not be written; the line is then
// left at whatever level it reached.
bool pulseReset(Console& console, const ResetLink& line, const Clock& clock,
                const char* stage = nullptr);
