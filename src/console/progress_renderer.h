#pragma once

#include <cstddef>
#include <cstdint>

// What a run reports as it goes (stage, sector and address, detail,
// countdown, outcome) reaches the console through one renderer, chosen once
// by main before anything is printed and kept in the run's console. The reporters (the HEX reader,
// the programmer, the retry engine) never learn which one it is.

// What a run reported.
enum class ProgressEvent {
  Stage,       // a new stage (its detail empty), or the line drawn again
  Sector,      // a new sector, with its stage
  Detail,      // a newer detail of the stage, perhaps with a newer address
  Address,     // a newer address alone
  Text,        // a text in place of stage and detail: a countdown's start
  TextUpdate,  // a newer value of that text: a countdown's remaining time
  Outcome,     // how the run ended: "Failed", "Cancelled"
};

// The status line's fields at an event.
struct ProgressFields {
  uint32_t address = 0;
  int sector = 0;
  const char* text = "";  // the trailing text: stage and detail, or a text drawn on its own
};

// What every renderer draws with: the buffer of one line, and how long a
// console may take to accept it.
inline constexpr size_t kStatusLineSize = 1024;
inline constexpr int kDrawTimeoutMs = 2000;

// What a renderer has put on the console so far, kept by the run's console
// (console/console.h).
struct DrawnLine {
  // Live: the characters of the line last drawn, its carriage return
  // included; 0 when no line shows, as after a message wiped it.
  size_t length = 0;
  // Plain: the line last logged, without its newline.
  char logged[kStatusLineSize] = {};
};

// A seam of plain function pointers: three renderers, no hierarchy.
struct ProgressRenderer {
  void (*show)(DrawnLine& drawn, const ProgressFields& fields, ProgressEvent event);
  // Before a message: what the renderer has on screen that the message
  // would mix with is taken away.
  void (*clearForMessage)(DrawnLine& drawn);
  // At the run's end: a line still showing gets its end.
  void (*finish)(DrawnLine& drawn);
};

// How progress shows, as the command line names it.
enum class ProgressStyle { Live, Plain, None };

// Live (live_progress.cpp) redraws one line in place; plain writes
// whole lines for a log, one per stage and sector; silent shows no progress,
// only the outcome as a line on standard error.
extern const ProgressRenderer kLiveProgress;
extern const ProgressRenderer kPlainProgress;
extern const ProgressRenderer kSilentProgress;

const ProgressRenderer& progressRenderer(ProgressStyle style);

// The one format of the status line, without its carriage return:
// "%6.2f%% Sector %2d/63 addr=0x%06zX %s". Its length, or 0 when it does not
// fit in `size` bytes with its NUL; nothing is allocated.
size_t formatStatusLine(const ProgressFields& fields, char* out, size_t size);
