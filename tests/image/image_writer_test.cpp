#include "image/image_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "console/status_line.h"
#include "image/firmware_image.h"
#include "support/capture.h"
#include "support/temp_dir.h"

namespace {

using testing_support::CapturedOutput;
using testing_support::readBytes;
using testing_support::TempDir;
using testing_support::wipe;

class ImageWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { resetStatusLineLength(); }
  TempDir dir;
};

TEST_F(ImageWriterTest, EmptyArrayTruncatesToLengthZero) {
  const std::string path = dir.write("image.bin", "old content");
  CapturedOutput capture;
  EXPECT_TRUE(writeImageFile(path, {}));
  capture.finish();
  EXPECT_TRUE(readBytes(path).empty());
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(capture.err(), "");
}

TEST_F(ImageWriterTest, FullImageRoundTrips) {
  FirmwareImage image(kFlashSize);
  std::mt19937 random(7);
  for (uint8_t& b : image)
    b = static_cast<uint8_t>(random());
  const std::string path = dir.file("image.bin");
  EXPECT_TRUE(writeImageFile(path, image));
  EXPECT_EQ(readBytes(path), image);
}

TEST_F(ImageWriterTest, MissingDirectoryIsNotCreated) {
  const std::string path = dir.file("no-such-dir/image.bin");

  CapturedOutput capture;
  EXPECT_FALSE(writeImageFile(path, {1, 2, 3}));
  capture.finish();
  EXPECT_EQ(capture.out(), wipe());
  EXPECT_EQ(capture.err(), wipe() + "Failed to open " + path + "\n");
  struct stat info;
  EXPECT_NE(stat(dir.file("no-such-dir").c_str(), &info), 0);
}

// A file name is outside text: its control bytes are shown escaped.
TEST_F(ImageWriterTest, PathIsQuotedInItsMessage) {
  CapturedOutput capture;
  EXPECT_FALSE(writeImageFile(dir.file("no-such-dir/\x1b[2J.bin"), {1}));
  capture.finish();
  EXPECT_EQ(capture.err(),
            wipe() + "Failed to open " + dir.file("no-such-dir/\\x1b[2J.bin") + "\n");
}

// /dev/full takes the open and refuses every byte. A small array is still in
// the stream's buffer when the write returns, so only the close can see the
// failure: it must be reported all the same.
TEST_F(ImageWriterTest, WriteFailureIsReportedForBufferedAndDirectWrites) {
  for (size_t size : {size_t{16}, kFlashSize}) {
    SCOPED_TRACE(size);
    resetStatusLineLength();
    CapturedOutput capture;
    EXPECT_FALSE(writeImageFile("/dev/full", std::vector<uint8_t>(size, 0xAB)));
    capture.finish();
    EXPECT_EQ(capture.err(), wipe() + "Failed to write /dev/full\n");
  }
}

}  // namespace
