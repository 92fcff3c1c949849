#pragma once

#include <bitset>
#include <string>

#include "image/firmware_image.h"

// One bit per flash sector.
using SectorSet = std::bitset<kSectorCount>;

// The sectors that a flash over `base` (the image the chip is believed to
// hold) must rewrite to leave `image`: those that differ, and, when any
// does, the last sector, which holds the checksum of the whole.
SectorSet sectorsToRewrite(const FirmwareImage& image, const FirmwareImage& base);

// "0-4, 6, 8-62": the sectors in ascending runs.
std::string sectorRanges(const SectorSet& sectors);
