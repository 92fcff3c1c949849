#pragma once

#include <bitset>
#include <string>

#include "image/firmware_image.h"

// One bit per flash sector.
using SectorSet = std::bitset<kSectorCount>;

// The sectors that a flash over `base` (the image the chip is believed to
// hold) must rewrite to leave `image`: those that differ, and always the
// last one, which holds the checksum. The chip checks its flash against the
// checksum in its own last four bytes, so a chip that holds another image
// with that image's checksum passes the check as well; only once they are
// `image`'s does a passing check prove that the flash holds `image`.
SectorSet sectorsToRewrite(const FirmwareImage& image, const FirmwareImage& base);

// "0-4, 6, 8-62": the sectors in ascending runs.
std::string sectorRanges(const SectorSet& sectors);
