/*
 * Condenses a HEX file's reading into one line of figures: the byte count, sectors and addresses
 * come from the coverage alone, the checksum from the image's last bytes.
 */
#include "image/image_summary.h"

#include <stdio.h>

#include "console/quoted_text.h"
#include "image/image_file.h"

namespace {
constexpr size_t kNumberText = 16;
}  // namespace

ImageSummary summarizeImage(const FirmwareImage& image, const ImageCoverage& coverage) {
  ImageSummary summary;
  int lastSector = -1;
  // An empty coverage skips the loop: the checksum is still filled in, the other figures stay
  // zero.
  for (size_t address = 0; address < coverage.size(); ++address) {
    if (!coverage[address])
      continue;
    if (summary.dataBytes++ == 0)
      summary.lowestAddress = address;
    summary.highestAddress = address;
    const int sector = static_cast<int>(address / kSectorSize);
    // Addresses rise, so a sector's bytes come in one stretch and a change of sector counts it
    // once; the starting -1 matches no sector, so sector 0 counts too.
    if (sector != lastSector) {
      ++summary.sectorsWithData;
      lastSector = sector;
    }
  }
  // Read back as stored: what the chip will hold.
  summary.checksum = storedChecksum(image);
  return summary;
}

std::string formatImageSummary(std::string_view hexFile, const ImageSummary& summary) {
  char low[kNumberText];
  char high[kNumberText];
  char checksum[kNumberText];
  snprintf(low, sizeof low, "0x%06zX", summary.lowestAddress);
  snprintf(high, sizeof high, "0x%06zX", summary.highestAddress);
  snprintf(checksum, sizeof checksum, "0x%08X", static_cast<unsigned>(summary.checksum));
  std::string line;
  appendEscapedText(line, hexFile);
  return line + ": " + std::to_string(summary.dataBytes) + " data bytes in " +
         std::to_string(summary.sectorsWithData) + " of " + std::to_string(kSectorCount) +
         " sectors, " + low + " to " + high + ", checksum " + checksum + "\n";
}
