#pragma once

// What the simulated chip saw, for people and for scripts.

#include <string>

#include "sim/chip/chip_model.h"

namespace sim {

// key=value lines: frames, frames_<name> per command, resets, sector and CRC
// counts, the erase and programming frames of each sector (sector_frames), misuse=<count> and one
// misuse_line=<text> per misuse.
std::string formatReport(const Record& record);
// One line, newline-terminated, such as
// "sim: 45210 frames, 1 reset, 64 sectors erased, 64 programmed, CRC check passed".
std::string formatSummary(const Record& record);
// Distinct sectors among the numbers, as both texts count them.
int distinctSectors(const std::vector<int>& sectors);

}  // namespace sim
