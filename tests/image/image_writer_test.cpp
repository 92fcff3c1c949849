#include "image/image_writer.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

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

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The old file is replaced whole, under the same name and permissions; a
// symbolic link keeps pointing at the file it named.
TEST_F(ImageWriterTest, ReplacesTheFileALinkNamesKeepingItsPermissions) {
  const std::string target = dir.write("image.bin", "old content");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  const std::string link = dir.file("current.bin");
  ASSERT_EQ(symlink("image.bin", link.c_str()), 0);

  EXPECT_TRUE(writeImageFile(link, {1, 2, 3}));
  EXPECT_EQ(readBytes(target), (std::vector<uint8_t>{1, 2, 3}));
  struct stat info;
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"current.bin", "image.bin"}));
}

// A write that fails half-way (here the file size limit, which binds root
// too) leaves the old file as it was and nothing beside it.
TEST_F(ImageWriterTest, FailedWriteKeepsTheOldFileAndLeavesNoOther) {
  const std::string path = dir.write("image.bin", "old content");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 1000;
  const sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  CapturedOutput capture;
  const bool written = writeImageFile(path, FirmwareImage(kFlashSize, 0x5A));
  capture.finish();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);

  EXPECT_FALSE(written);
  EXPECT_EQ(capture.err(), wipe() + "Failed to write " + path + "\n");
  EXPECT_EQ(testing_support::readText(path), "old content");
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"image.bin"}));
}

}  // namespace
