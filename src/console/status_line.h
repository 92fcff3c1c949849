#pragma once

#include <cstdint>
#include <string_view>

// The status line's fields (stage, detail, sector and address) and what a
// run reports about them. Each report goes to the renderer that main chose
// (console/progress_renderer.h): redrawn in place, logged, or not shown.
// Process-wide state with fixed buffers; reporting never allocates.

void setStage(std::string_view text);
void setSector(int sector, std::string_view stage);
void setDetail(std::string_view text);
void setAddressDetail(uint32_t address, std::string_view text);
void setAddress(uint32_t address);
void redrawStatus();
// A text drawn on its own in place of stage and detail ("Retrying in: 2.0s").
void printStatus(const char* text);
// A newer value of the text just drawn (a countdown's remaining time).
void printStatusUpdate(const char* text);
// How the run ended ("Failed", "Cancelled").
void printOutcome(const char* text);

// Exit hook: the renderer ends a line that is still showing.
void finishStatusLine();
