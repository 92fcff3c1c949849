#pragma once

#include <cstddef>
#include <cstdint>

#include "console/progress_renderer.h"

// The status line's fields, in fixed buffers: the countdown redraws every
// few milliseconds and must not allocate.
inline constexpr size_t kStatusTextSize = 512;
struct StatusText {
  uint32_t address = 0;
  int sector = 0;
  char stage[kStatusTextSize] = {};
  char detail[kStatusTextSize] = {};
  // Stage and detail as last drawn.
  char composed[kStatusTextSize] = {};
};

// The console of one program run: the renderer that its progress and
// messages go through, chosen once from the command line, what that renderer
// has drawn, and the status line's fields. Owned by main (or a test) and
// handed down to whatever prints; it ends with the run, so a test makes a
// fresh one per case. Live until the command line chooses.
struct Console {
  const ProgressRenderer* renderer = &kLiveProgress;
  DrawnLine drawn{};
  StatusText status{};
};

// A console that shows progress in `style`.
inline Console consoleFor(ProgressStyle style) {
  return Console{.renderer = &progressRenderer(style)};
}
