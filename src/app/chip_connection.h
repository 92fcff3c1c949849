#pragma once

#include "gpio/reset_line.h"
#include "serial/tty_link.h"
#include "sysio/system_roots.h"

// The tool's own line to the chip: its tty, then its reset line, taken only
// when the tty could be had (driven high with nothing to follow, the line
// would leave the chip held in reset). Members go back in reverse: the reset
// line before the tty, its level left as it is.
struct ChipConnection {
  // Unless `keepPortLatency`, the tty's receive trigger and low-latency mode
  // are lowered for the run and put back at the end. What goes wrong, then
  // or at the end, is told on `console`, which must outlive the connection.
  ChipConnection(Console& console, const char* ttyPath, const ResetLineChoice& resetLineChoice,
                 const SystemRoots& roots, bool keepPortLatency);

  TtyLink tty;
  ResetLine resetLine;
};
