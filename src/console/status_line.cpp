#include "console/status_line.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "console/progress_renderer.h"

namespace {

constexpr size_t kTextSize = 512;
constexpr int kSectorShift = 11;

// Fixed buffers only: the countdown redraws every few milliseconds and must
// not allocate.
struct StatusLine {
  uint32_t address = 0;
  int sector = 0;
  char stage[kTextSize] = {};
  char composedText[kTextSize] = {};
  char detail[kTextSize] = {};
};

StatusLine state;

// Registered before main so that a line still showing at exit gets its end.
[[maybe_unused]] const int kExitHookRegistered = atexit(finishStatusLine);

void storeText(char (&target)[kTextSize], std::string_view text) {
  const size_t length = std::min(text.size(), kTextSize - 1);
  memcpy(target, text.data(), length);
  target[length] = '\0';
}

void report(const char* text, ProgressEvent event) {
  currentProgressRenderer().show({state.address, state.sector, text}, event);
}

// Composes stage and detail and reports them.
void compose(ProgressEvent event) {
  // The blank separator stays even with an empty detail; snprintf cuts an
  // overlong text to 511 characters.
  if (snprintf(state.composedText, sizeof state.composedText, "%s %s", state.stage, state.detail) <
      0) {
    return;
  }
  report(state.composedText, event);
}

}  // namespace

void setStage(std::string_view text) {
  storeText(state.stage, text);
  state.detail[0] = '\0';
  compose(ProgressEvent::Stage);
}

void setSector(int sector, std::string_view stage) {
  state.address = static_cast<uint32_t>(sector) << kSectorShift;
  state.sector = sector;
  storeText(state.stage, stage);
  state.detail[0] = '\0';
  compose(ProgressEvent::Sector);
}

void setDetail(std::string_view text) {
  storeText(state.detail, text);
  compose(ProgressEvent::Detail);
}

void setAddressDetail(uint32_t address, std::string_view text) {
  state.address = address;
  storeText(state.detail, text);
  compose(ProgressEvent::Detail);
}

void setAddress(uint32_t address) {
  state.address = address;
  report(state.composedText, ProgressEvent::Address);
}

void redrawStatus() {
  compose(ProgressEvent::Stage);
}

void printStatus(const char* text) {
  report(text, ProgressEvent::Text);
}

void printStatusUpdate(const char* text) {
  report(text, ProgressEvent::TextUpdate);
}

void printOutcome(const char* text) {
  report(text, ProgressEvent::Outcome);
}

void finishStatusLine() {
  currentProgressRenderer().finish();
}
