#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The one status line on standard output, redrawn in place:
// "\r%6.2f%% Sector %2d/63 addr=0x%06zX %s". Process-wide state with fixed
// buffers; drawing never allocates.

// How progress shows. Live redraws the line in place. Plain writes the same
// fields as whole lines for a log: one when the stage or sector changes and
// one per direct draw ("Failed", a countdown's first text), never a repeat
// of the line before; detail changes and countdown updates are left out.
// None shows no progress. Messages are not wiped in Plain and None.
enum class ProgressStyle { Live, Plain, None };
void setProgressStyle(ProgressStyle style);
ProgressStyle progressStyle();

void setStage(std::string_view text);
void setSector(int sector, std::string_view stage);
void setDetail(std::string_view text);
void setAddressDetail(uint32_t address, std::string_view text);
void setAddress(uint32_t address);
void redrawStatus();
void printStatus(const char* text);
// How the run ended ("Failed", "Cancelled"): drawn like printStatus, and
// where no progress shows, one line of its own on standard error, so that a
// silent run still tells its end.
void printOutcome(const char* text);
// A newer value of the text just drawn (a countdown's remaining time): drawn
// live, not logged as a line of its own.
void printStatusUpdate(const char* text);

// Characters of the line last drawn (its carriage return included); 0 when no
// line is showing. The message printer reads it to size its wipe and resets it.
size_t statusLineLength();
void resetStatusLineLength();

// Exit hook: ends a line that is still showing with a newline.
void finishStatusLine();
