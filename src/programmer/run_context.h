#pragma once

#include "console/console.h"
#include "gpio/reset_link.h"
#include "serial/chip_link.h"
#include "sysio/cancel_check.h"
#include "sysio/clock.h"

// One run on the chip, owned by whoever runs it (main, or a test) and handed
// down to the programmer, the flash steps and the retry engine: what the run
// talks through, what it measures its waits on, how it learns of a
// cancellation, where it shows its progress and messages, and what it found
// out on the way. Nothing of it outlives the
// run, so a test makes a fresh one per case.
struct RunContext {
  ChipLink link{};
  ResetLink resetLine{};
  const Clock* clock = nullptr;
  // Asked before every frame and in every wait.
  CancelCheck cancel{};
  // The program's console, which outlives the run: its messages before and
  // after the chip go there too. A reference, so that no run goes without.
  Console& console;

  // The chip's tty hung up or failed. Like a cancellation it stays set and
  // ends the run at the next check, but it is no request of the user: no
  // retry can bring the line back, so retries stop without a countdown and
  // the run ends in "Failed".
  bool lineLost = false;
  // "Cancelled" is drawn once: nested steps that each notice the
  // cancellation must not draw it again.
  bool cancelledShown = false;

  bool cancelled() const { return cancel(); }
};

// Draws "Cancelled" on the status line, once per run.
void showCancelled(RunContext& run);
