#pragma once

#include <cstdint>
#include <string_view>

#include "console/console.h"

// What a run reports about the status line's fields (stage, detail, sector
// and address). Each report goes to the console's renderer
// (console/progress_renderer.h): redrawn in place, logged, or not shown.
// Reporting never allocates.

void setStage(Console& console, std::string_view text);
void setSector(Console& console, int sector, std::string_view stage);
void setDetail(Console& console, std::string_view text);
void setAddressDetail(Console& console, uint32_t address, std::string_view text);
void setAddress(Console& console, uint32_t address);
void redrawStatus(Console& console);
// A text drawn on its own in place of stage and detail ("Retrying in: 2.0s").
void printStatus(Console& console, const char* text);
// A newer value of the text just drawn (a countdown's remaining time).
void printStatusUpdate(Console& console, const char* text);
// How the run ended ("Failed", "Cancelled").
void printOutcome(Console& console, const char* text);

// At the run's end: the renderer ends a line that is still showing.
void finishStatusLine(Console& console);
