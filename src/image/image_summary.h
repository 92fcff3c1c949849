#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "image/firmware_image.h"

// Which flash addresses the data records of a HEX file set: kFlashSize
// entries, filled in by readHexFile on request.
using ImageCoverage = std::vector<bool>;

// What a HEX file puts into the flash, for --check.
struct ImageSummary {
  size_t dataBytes = 0;  // addresses set, each counted once
  int sectorsWithData = 0;
  size_t lowestAddress = 0;
  size_t highestAddress = 0;
  uint32_t checksum = 0;  // as the image stores it in its last four bytes
};

// `image` as readHexFile returned it, with the coverage of the same reading.
ImageSummary summarizeImage(const FirmwareImage& image, const ImageCoverage& coverage);

// "fw.hex: 43008 data bytes in 22 of 64 sectors, 0x000000 to 0x01F0FF,
// checksum 0x1A2B3C4D\n", the file name quoted.
std::string formatImageSummary(std::string_view hexFile, const ImageSummary& summary);
