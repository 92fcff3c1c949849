#include "image/image_file.h"

#include <stdio.h>

#include <algorithm>

#include "image/crc32.h"

namespace {

constexpr size_t kChecksumBytes = 4;
constexpr size_t kNumberText = 16;
// Bytes that UTF-8 never uses: overlong lead bytes, and leads past U+10FFFF.
constexpr unsigned char kOverlongLeads[] = {0xC0, 0xC1};
constexpr unsigned char kFirstUnusedLead = 0xF5;

// Control characters count as text: a terminal's escapes pasted into a HEX
// file are a damaged HEX file, and the HEX reader says where.
bool isText(unsigned char c) {
  return c != 0 &&
         std::find(std::begin(kOverlongLeads), std::end(kOverlongLeads), c) ==
             std::end(kOverlongLeads) &&
         c < kFirstUnusedLead;
}

std::string hex32(uint32_t value) {
  char text[kNumberText];
  snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

}  // namespace

bool holdsBinary(std::string_view bytes) {
  return !std::all_of(bytes.begin(), bytes.end(),
                      [](char c) { return isText(static_cast<unsigned char>(c)); });
}

uint32_t storedChecksum(std::span<const uint8_t> image) {
  uint32_t checksum = 0;
  for (size_t i = 0; i < kChecksumBytes && kChecksumOffset + i < image.size(); ++i)
    checksum = (checksum << 8) | image[kChecksumOffset + i];
  return checksum;
}

std::string imageFault(std::span<const uint8_t> bytes) {
  const std::string what = ": neither a HEX file nor a flash image: ";
  if (bytes.size() > kFlashSize)
    return what + "a binary file of more than " + std::to_string(kFlashSize) + " bytes";
  if (bytes.size() != kFlashSize)
    return what + "a binary file of " + std::to_string(bytes.size()) + " bytes (an image has " +
           std::to_string(kFlashSize) + ", its checksum in the last four)";
  const uint32_t computed = computeCrc32(bytes.data(), kChecksumOffset);
  const uint32_t stored = storedChecksum(bytes);
  if (stored != computed)
    return what + std::to_string(kFlashSize) + " bytes, but the last four (" + hex32(stored) +
           ") are not the checksum of the others (" + hex32(computed) + ")";
  return "";
}
