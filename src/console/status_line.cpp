#include "console/status_line.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "console/console_write.h"
#include "sysio/standard_descriptors.h"

namespace {

constexpr size_t kTextSize = 512;
constexpr size_t kLineSize = 1024;
constexpr int kDrawTimeoutMs = 2000;
constexpr double kFlashSize = 131072.0;
constexpr int kSectorShift = 11;

// Fixed buffers only: the countdown redraws every few milliseconds and must
// not allocate.
struct StatusLine {
  ProgressStyle style = ProgressStyle::Live;
  size_t lastLength = 0;
  uint32_t address = 0;
  int sector = 0;
  char stage[kTextSize] = {};
  char composedText[kTextSize] = {};
  char detail[kTextSize] = {};
  char lastLogged[kLineSize] = {};  // Plain: the last line written, without its newline
};

StatusLine state;

// Registered before main so that a line still showing at exit gets its newline.
[[maybe_unused]] const int kExitHookRegistered = atexit(finishStatusLine);

void storeText(char (&target)[kTextSize], std::string_view text) {
  const size_t length = std::min(text.size(), kTextSize - 1);
  memcpy(target, text.data(), length);
  target[length] = '\0';
}

// Composes stage and detail; draws them live, and logs them only for a new
// stage or sector.
void redraw(bool newStage) {
  // The blank separator stays even with an empty detail; snprintf cuts an
  // overlong text to 511 characters.
  if (snprintf(state.composedText, sizeof state.composedText, "%s %s", state.stage, state.detail) <
      0) {
    return;
  }
  if (newStage || state.style == ProgressStyle::Live) {
    printStatus(state.composedText);
  }
}

// Plain: `line` (no carriage return) as one whole line, its trailing blanks
// dropped, unless it repeats the line logged before. `line` has room for the
// newline at [length].
void logLine(char* line, size_t length) {
  while (length > 0 && line[length - 1] == ' ') {
    --length;
  }
  line[length] = '\0';
  if (strcmp(line, state.lastLogged) == 0) {
    return;
  }
  memcpy(state.lastLogged, line, length + 1);
  line[length] = '\n';
  writeConsole(kStdout, line, length + 1, kDrawTimeoutMs);
}

}  // namespace

void setProgressStyle(ProgressStyle style) {
  state.style = style;
}

ProgressStyle progressStyle() {
  return state.style;
}

void setStage(std::string_view text) {
  storeText(state.stage, text);
  state.detail[0] = '\0';
  redraw(true);
}

void setSector(int sector, std::string_view stage) {
  state.address = static_cast<uint32_t>(sector) << kSectorShift;
  state.sector = sector;
  storeText(state.stage, stage);
  state.detail[0] = '\0';
  redraw(true);
}

void setDetail(std::string_view text) {
  storeText(state.detail, text);
  redraw(false);
}

void setAddressDetail(uint32_t address, std::string_view text) {
  state.address = address;
  storeText(state.detail, text);
  redraw(false);
}

void setAddress(uint32_t address) {
  state.address = address;
  printStatusUpdate(state.composedText);
}

void redrawStatus() {
  redraw(true);
}

void printStatus(const char* text) {
  if (state.style == ProgressStyle::None) {
    return;
  }
  char line[kLineSize];
  const double percent = state.address * 100.0 / kFlashSize;
  const int formatted = snprintf(line, sizeof line, "\r%6.2f%% Sector %2d/63 addr=0x%06zX %s",
                                 percent, state.sector, static_cast<size_t>(state.address), text);
  if (formatted < 0 || static_cast<size_t>(formatted) >= sizeof line) {
    return;
  }
  const size_t length = static_cast<size_t>(formatted);
  if (state.style == ProgressStyle::Plain) {
    logLine(line + 1, length - 1);
    return;
  }
  // Blanks over the tail of a longer previous line, which would otherwise stay.
  if (state.lastLength > length) {
    memset(line + length, ' ', state.lastLength - length);
  }
  const size_t width = std::max(length, state.lastLength);
  // A line that did not (fully) go out leaves up to the wider of it and the
  // line before on screen: the next draw pads over that much.
  state.lastLength =
      writeConsole(kStdout, line, width, kDrawTimeoutMs) == IOStatus::OK ? length : width;
}

void printOutcome(const char* text) {
  if (state.style != ProgressStyle::None) {
    printStatus(text);
    return;
  }
  char line[kLineSize];
  const int formatted = snprintf(line, sizeof line, "%s\n", text);
  if (formatted > 0 && static_cast<size_t>(formatted) < sizeof line)
    writeConsole(kStderr, line, static_cast<size_t>(formatted), kDrawTimeoutMs);
}

void printStatusUpdate(const char* text) {
  if (state.style == ProgressStyle::Live) {
    printStatus(text);
  }
}

size_t statusLineLength() {
  return state.lastLength;
}

void resetStatusLineLength() {
  state.lastLength = 0;
}

void finishStatusLine() {
  // Timed like a draw: on a console that does not drain, a plain write would
  // keep the process from ever ending.
  if (state.lastLength != 0) {
    writeConsole(kStdout, "\n", 1, kDrawTimeoutMs);
  }
}
