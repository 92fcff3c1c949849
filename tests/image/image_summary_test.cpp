/*
 * Compares the summary line for fixed values with its full literal text, so a change of wording,
 * number format or name escaping fails here.
 */
#include "image/image_summary.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The file name comes from outside: quoted like any such text.
TEST(ImageSummary, FormatsOneLineWithTheFileNameQuoted) {
  const ImageSummary summary{.dataBytes = 44032,
                             .sectorsWithData = 22,
                             .lowestAddress = 0,
                             .highestAddress = 0x1FBFF,
                             .checksum = 0x0A1B2C3D};
  // Addresses get six hex digits: 0x1FBFF prints as 0x01FBFF.
  EXPECT_EQ(formatImageSummary("fw/\x1b[2Jimage.hex", summary),
            "fw/\\x1b[2Jimage.hex: 44032 data bytes in 22 of 64 sectors, 0x000000 to 0x01FBFF, "
            "checksum 0x0A1B2C3D\n");
}

}  // namespace
