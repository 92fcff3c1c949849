// Saved images read wherever a HEX file is, told apart by content; and the
// sectors that a flash over a base must rewrite.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/hex_reader.h"
#include "image/image_file.h"
#include "image/image_summary.h"
#include "image/sector_difference.h"
#include "sim/chip/crc32_mpeg2.h"
#include "support/capture.h"
#include "support/fifo_feeder.h"
#include "support/hex_record.h"
#include "support/temp_dir.h"

namespace {

using testing_support::CapturedOutput;
using testing_support::TempDir;

// Code-like bytes in sectors 0 and 5, blank elsewhere, the checksum that the
// simulated chip computes at the end.
FirmwareImage sampleImage() {
  FirmwareImage image(kFlashSize, kBlankByte);
  for (size_t i = 0; i < 3000; ++i)
    image[i] = static_cast<uint8_t>(i % 255);  // never blank
  image[5 * kSectorSize + 17] = 0x00;
  sim::storeChecksum(image);
  return image;
}

struct Read {
  FirmwareImage image;
  ImageCoverage coverage;
  std::string err;
};

Read readFile(const std::string& path) {
  Read read;
  CapturedOutput capture;
  Console console;
  read.image = readHexFile(console, path.c_str(), {}, &read.coverage);
  capture.finish();
  // The message after the wipe of the status line.
  const std::string err = capture.err();
  read.err = err.substr(err.rfind('\r') + 1);
  return read;
}

std::string bytesOf(const FirmwareImage& image) {
  return {image.begin(), image.end()};
}

TEST(ImageFile, ASavedImageIsReadAsItIsWithTheSummaryOfItsData) {
  const TempDir dir("uartflash-image");
  const FirmwareImage image = sampleImage();
  const Read read = readFile(dir.write("no-name-hint.hex", bytesOf(image)));
  EXPECT_EQ(read.err, "");
  EXPECT_EQ(read.image, image);
  const ImageSummary summary = summarizeImage(read.image, read.coverage);
  // The non-blank bytes below the checksum: an image cannot tell a byte set
  // to 0xFF from an unset one.
  EXPECT_EQ(summary.dataBytes, 3001u);
  EXPECT_EQ(summary.sectorsWithData, 3);
  EXPECT_EQ(summary.lowestAddress, 0u);
  EXPECT_EQ(summary.highestAddress, 5 * kSectorSize + 17);
  EXPECT_EQ(summary.checksum, storedChecksum(image));
}

TEST(ImageFile, ABinaryThatIsNoImageIsRefusedAndSaysWhatItIs) {
  const TempDir dir("uartflash-image");
  const FirmwareImage image = sampleImage();
  FirmwareImage wrongChecksum = image;
  wrongChecksum[100] ^= 0x01;
  char computed[16];
  snprintf(computed, sizeof computed, "0x%08X",
           static_cast<unsigned>(sim::crc32Mpeg2(std::span(wrongChecksum).first(kChecksumOffset))));
  char stored[16];
  snprintf(stored, sizeof stored, "0x%08X", static_cast<unsigned>(storedChecksum(image)));
  FirmwareImage longer = image;
  longer.push_back(0);
  FirmwareImage blank(kFlashSize, kBlankByte);
  sim::storeChecksum(blank);
  const struct {
    const char* what;
    FirmwareImage bytes;
    std::string message;
  } cases[] = {
      {"truncated", FirmwareImage(image.begin(), image.begin() + 65536),
       ": neither a HEX file nor a flash image: a binary file of 65536 bytes (an image has "
       "131072, its checksum in the last four)\n"},
      {"one byte too many", longer,
       ": neither a HEX file nor a flash image: a binary file of more than 131072 bytes\n"},
      {"a changed byte", wrongChecksum,
       std::string(": neither a HEX file nor a flash image: 131072 bytes, but the last four (") +
           stored + ") are not the checksum of the others (" + computed + ")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.write("image.bin", bytesOf(c.bytes));
    const Read read = readFile(path);
    EXPECT_TRUE(read.image.empty());
    EXPECT_EQ(read.err, path + c.message);
  }
  // A blank image passes the chip's check but would only erase it.
  const std::string path = dir.write("blank.bin", bytesOf(blank));
  EXPECT_EQ(readFile(path).err, "No data to flash in " + path + "\n");
}

// A HEX file is text: it is read as HEX whatever its size and last bytes.
TEST(ImageFile, TextIsNeverTakenForAnImage) {
  const std::string hex = testing_support::hexRecord(0x00, 0, {0x12, 0x34}) + "\n:00000001FF\n";
  EXPECT_FALSE(holdsBinary(hex));
  EXPECT_FALSE(holdsBinary("\x1b[2J:01\x07 caf\xc3\xa9\r\n"));
  EXPECT_TRUE(holdsBinary(std::string("::\0", 3)));
  EXPECT_TRUE(holdsBinary(":\xff"));
  EXPECT_TRUE(holdsBinary(":\xc0\x80"));
}

TEST(ImageFile, AnImageFromAPipeIsReadToo) {
  const TempDir dir("uartflash-image");
  const std::string image = bytesOf(sampleImage());
  size_t offered = 0;
  testing_support::FifoFeeder feeder(
      dir.file("pipe"),
      [&](std::string& block) {
        block = image.substr(offered, 1000);
        offered += block.size();
        return !block.empty();
      },
      testing_support::FifoFeeder::AtEnd::Close);
  const Read read = readFile(dir.file("pipe"));
  EXPECT_EQ(read.err, "");
  EXPECT_EQ(bytesOf(read.image), image);
}

TEST(SectorDifference, ChangedSectorsAndTheChecksumSectorAreRewritten) {
  const FirmwareImage base = sampleImage();
  // The same image: the checksum's sector all the same, so that the chip's
  // check compares its flash with this image's checksum, not its own.
  EXPECT_EQ(sectorsToRewrite(base, base), SectorSet().set(63));
  FirmwareImage image = base;
  image[5 * kSectorSize] = 0x42;
  image[40 * kSectorSize + 2047] = 0x42;
  SectorSet expected;
  expected.set(5).set(40).set(63);
  EXPECT_EQ(sectorsToRewrite(image, base), expected);
  // The checksum alone differs (as after a change the checksum hides).
  image = base;
  image[kFlashSize - 1] ^= 1;
  EXPECT_EQ(sectorsToRewrite(image, base), SectorSet().set(63));
}

TEST(SectorDifference, RangesNameEachRunOnce) {
  EXPECT_EQ(sectorRanges(SectorSet()), "");
  EXPECT_EQ(sectorRanges(SectorSet().set(63)), "63");
  SectorSet sectors = ~SectorSet();
  sectors.reset(5).reset(7).reset(8);
  EXPECT_EQ(sectorRanges(sectors), "0-4, 6, 9-63");
  EXPECT_EQ(sectorRanges(~SectorSet()), "0-63");
}

}  // namespace
