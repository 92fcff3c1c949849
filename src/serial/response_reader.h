#pragma once

#include <array>
#include <cstdint>

#include "console/console.h"
#include "serial/chip_link.h"
#include "serial/line_state.h"
#include "sysio/clock.h"

// Every response is four bytes, as every command frame is.
inline constexpr int kResponseSize = 4;
using Response = std::array<uint8_t, kResponseSize>;
// The chip answers each frame within this budget, counted from the start of
// the read, however its bytes trickle in.
inline constexpr int kResponseBudgetMs = 500;

// Reads up to four bytes over `link` within kResponseBudgetMs in all, measured on
// `clock`; returns how many arrived. Never consumes a fifth byte. A hang-up
// or an I/O error ends the wait at once; `line` then tells which (it is left
// alone otherwise).
int readResponse(Console& console, const ChipLink& link, const Clock& clock, Response& buf,
                 LineState& line);
