#pragma once

#include <string>

#include "app/command_line.h"
#include "console/console.h"
#include "image/firmware_image.h"
#include "image/sector_difference.h"

// --base: the image the chip is believed to hold, read and refused as the
// HEX file is, before the chip is touched.

// Reads the base the command line names into `base` (left empty without
// one); false, after saying why, when it cannot be read. `check`: the
// reader's notes go to standard error, as for --check's HEX file.
bool readBase(Console& console, const CommandLine& commandLine, bool check, FirmwareImage& base);

// The base is input, as the HEX file is: false, after saying so, when the
// result file or the saved image would replace it, under whatever name.
bool outputsSpareBase(Console& console, const CommandLine& commandLine);

// "fw.hex against the base old.hex: a flash would rewrite 2 of 64 sectors
// (5, 63)\n", for --check.
std::string rewriteSummary(const CommandLine& commandLine, const SectorSet& rewrite);
