#include "console/status_line.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

constexpr int kSectorShift = 11;

void storeText(char (&target)[kStatusTextSize], std::string_view text) {
  const size_t length = std::min(text.size(), kStatusTextSize - 1);
  memcpy(target, text.data(), length);
  target[length] = '\0';
}

void report(Console& console, const char* text, ProgressEvent event) {
  console.renderer->show(console.drawn, {console.status.address, console.status.sector, text},
                         event);
}

// Composes stage and detail and reports them.
void compose(Console& console, ProgressEvent event) {
  StatusText& status = console.status;
  // The blank separator stays even with an empty detail; snprintf cuts an
  // overlong text to 511 characters.
  if (snprintf(status.composed, sizeof status.composed, "%s %s", status.stage, status.detail) < 0)
    return;
  report(console, status.composed, event);
}

}  // namespace

void setStage(Console& console, std::string_view text) {
  storeText(console.status.stage, text);
  console.status.detail[0] = '\0';
  compose(console, ProgressEvent::Stage);
}

void setSector(Console& console, int sector, std::string_view stage) {
  console.status.address = static_cast<uint32_t>(sector) << kSectorShift;
  console.status.sector = sector;
  storeText(console.status.stage, stage);
  console.status.detail[0] = '\0';
  compose(console, ProgressEvent::Sector);
}

void setDetail(Console& console, std::string_view text) {
  storeText(console.status.detail, text);
  compose(console, ProgressEvent::Detail);
}

void setAddressDetail(Console& console, uint32_t address, std::string_view text) {
  console.status.address = address;
  storeText(console.status.detail, text);
  compose(console, ProgressEvent::Detail);
}

void setAddress(Console& console, uint32_t address) {
  console.status.address = address;
  report(console, console.status.composed, ProgressEvent::Address);
}

void redrawStatus(Console& console) {
  compose(console, ProgressEvent::Stage);
}

void printStatus(Console& console, const char* text) {
  report(console, text, ProgressEvent::Text);
}

void printStatusUpdate(Console& console, const char* text) {
  report(console, text, ProgressEvent::TextUpdate);
}

void printOutcome(Console& console, const char* text) {
  report(console, text, ProgressEvent::Outcome);
}

void finishStatusLine(Console& console) {
  console.renderer->finish(console.drawn);
}
