#pragma once

#include <array>
#include <cstdint>

#include "serial/chip_link.h"
#include "serial/line_state.h"
#include "sysio/clock.h"

// Every response is four bytes, as every command frame is.
inline constexpr int kResponseSize = 4;
using Response = std::array<uint8_t, kResponseSize>;

// Reads up to four bytes over `link` within 500 ms in all, measured on
// `clock`; returns how many arrived. Never consumes a fifth byte. A hang-up
// or an I/O error ends the wait at once; `line` then tells which (it is left
// alone otherwise).
int readResponse(const ChipLink& link, const Clock& clock, Response& buf, LineState& line);
