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

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ImageWriterTest : public ::testing::Test {
 protected:
  Console console;  // nothing ever shows on it: every message gets the wipe of 80
  TempDir dir;
};

TEST_F(ImageWriterTest, EmptyArrayTruncatesToLengthZero) {
  const std::string path = dir.write("image.bin", "old content");
  CapturedOutput capture;
  EXPECT_TRUE(writeImageFile(console, path, {}));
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
  EXPECT_TRUE(writeImageFile(console, path, image));
  EXPECT_EQ(readBytes(path), image);
}

TEST_F(ImageWriterTest, MissingDirectoryIsNotCreated) {
  const std::string path = dir.file("no-such-dir/image.bin");

  CapturedOutput capture;
  EXPECT_FALSE(writeImageFile(console, path, {1, 2, 3}));
  capture.finish();
  EXPECT_EQ(capture.out(), wipe());
  EXPECT_EQ(capture.err(), wipe() + "Failed to open " + path + ": No such file or directory\n");
  struct stat info;
  EXPECT_NE(stat(dir.file("no-such-dir").c_str(), &info), 0);
}

// A file name is outside text: its control bytes are shown escaped.
TEST_F(ImageWriterTest, PathIsQuotedInItsMessage) {
  CapturedOutput capture;
  EXPECT_FALSE(writeImageFile(console, dir.file("no-such-dir/\x1b[2J.bin"), {1}));
  capture.finish();
  EXPECT_EQ(capture.err(), wipe() + "Failed to open " + dir.file("no-such-dir/\\x1b[2J.bin") +
                               ": No such file or directory\n");
}

// A device would lose its first bytes to the image (a disk its partition
// table, a tty takes it as input): refused before it is opened.
TEST_F(ImageWriterTest, DevicesAreRefused) {
  for (const char* device : {"/dev/full", "/dev/null"}) {
    SCOPED_TRACE(device);
    CapturedOutput capture;
    EXPECT_FALSE(writeImageFile(console, device, std::vector<uint8_t>(16, 0xAB)));
    capture.finish();
    EXPECT_EQ(capture.err(),
              wipe() + device + " is a character device, not a file for the image\n");
  }
}

// The HEX file the image came from, under its own name, a symbolic link or
// a hard link, stays as it is.
TEST_F(ImageWriterTest, TheSourceFileIsRefusedUnderAnyName) {
  const std::string source = dir.write("fw.hex", ":00000001FF\n");
  const std::string symbolic = dir.file("symbolic.bin");
  ASSERT_EQ(symlink("fw.hex", symbolic.c_str()), 0);
  const std::string hard = dir.file("hard.bin");
  ASSERT_EQ(link(source.c_str(), hard.c_str()), 0);
  for (const std::string& target : {source, symbolic, hard}) {
    SCOPED_TRACE(target);
    CapturedOutput capture;
    EXPECT_FALSE(writeImageFile(console, target, {1, 2, 3}, source.c_str()));
    capture.finish();
    EXPECT_EQ(capture.err(), wipe() + target + " is the HEX file " + source +
                                 ": the image is not saved over it\n");
    EXPECT_EQ(testing_support::readText(source), ":00000001FF\n");
  }
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"fw.hex", "hard.bin", "symbolic.bin"}));
  // Another file beside it is written as usual.
  EXPECT_TRUE(writeImageFile(console, dir.file("image.bin"), {1, 2, 3}, source.c_str()));
  EXPECT_EQ(readBytes(dir.file("image.bin")), (std::vector<uint8_t>{1, 2, 3}));
}

// A directory opens for no write: the reason is the system's.
TEST_F(ImageWriterTest, ADirectoryIsNotWrittenAndSaysWhy) {
  const std::string target = dir.file("a-directory");
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  CapturedOutput capture;
  EXPECT_FALSE(writeImageFile(console, target, {1}));
  capture.finish();
  EXPECT_EQ(capture.err(), wipe() + "Failed to open " + target + ": Is a directory\n");
}

// The old file is replaced whole, under the same name and permissions.
TEST_F(ImageWriterTest, ReplacesTheFileKeepingItsPermissions) {
  const std::string target = dir.write("image.bin", "old content");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  EXPECT_TRUE(writeImageFile(console, target, {1, 2, 3}));
  EXPECT_EQ(readBytes(target), (std::vector<uint8_t>{1, 2, 3}));
  struct stat info;
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"image.bin"}));
}

// A symbolic link at the name, which anyone with a writable directory may
// have planted, is replaced by the file: its target is never opened, a
// missing target is not created, and the links planted at names the new file
// might take do not stop it.
TEST_F(ImageWriterTest, ALinkAtTheNameIsReplacedAndItsTargetLeftAlone) {
  const std::string victim = dir.write("victim.conf", "keep me");
  const std::string link = dir.file("current.bin");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  const std::string dangling = dir.file("dangling.bin");
  ASSERT_EQ(symlink(dir.file("created-through-link").c_str(), dangling.c_str()), 0);
  for (const char* guess : {".tmp", ".XXXXXX", ".0.tmp"})
    ASSERT_EQ(symlink(victim.c_str(), (link + guess).c_str()), 0);

  EXPECT_TRUE(writeImageFile(console, link, {1, 2, 3}));
  EXPECT_TRUE(writeImageFile(console, dangling, {4}));
  EXPECT_EQ(testing_support::readText(victim), "keep me");
  struct stat info;
  for (const std::string& name : {link, dangling}) {
    ASSERT_EQ(lstat(name.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
  }
  EXPECT_EQ(readBytes(link), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(filesIn(dir.path()),
            (std::vector<std::string>{"current.bin", "current.bin.0.tmp", "current.bin.XXXXXX",
                                      "current.bin.tmp", "dangling.bin", "victim.conf"}));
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
  const bool written = writeImageFile(console, path, FirmwareImage(kFlashSize, 0x5A));
  capture.finish();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);

  EXPECT_FALSE(written);
  EXPECT_EQ(capture.err(), wipe() + "Failed to write " + path + ": File too large\n");
  EXPECT_EQ(testing_support::readText(path), "old content");
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"image.bin"}));
}

}  // namespace
