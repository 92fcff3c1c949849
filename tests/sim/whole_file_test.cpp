/*
 * Checks that writeFile() and readFile() carry whole files byte for byte, zero bytes included, and
 * that a failure returns false with a message giving the step, the path and the system's reason.
 */
#include "sim/transport/whole_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

namespace sim {
namespace {

TEST(WholeFile, AWriteReplacesTheWholeFileAndReadsBackAsWritten) {
  const std::string path = testing::TempDir() + "whole_file_test." + std::to_string(getpid());
  std::string error;
  // 22 bytes, against 8 in the second write, so a leftover tail would show.
  ASSERT_TRUE(writeFile(path, "a longer first content", error)) << error;
  const std::vector<std::array<uint8_t, 4>> frames = {{0xAC, 0x53, 0xAA, 0x55}, {0x0B, 1, 0, 0}};
  ASSERT_TRUE(writeFile(path, bytesOf(frames), error)) << error;
  std::string text;
  ASSERT_TRUE(readFile(path, text, error)) << error;
  unlink(path.c_str());
  EXPECT_EQ(text, std::string("\xAC\x53\xAA\x55\x0B\x01\x00\x00", 8));
}

TEST(WholeFile, SaysWhatFailedOnWhichPathAndWhy) {
  std::string text;
  std::string error;
  EXPECT_FALSE(writeFile("/nonexistent-dir/f", "x", error));
  EXPECT_EQ(error, "cannot create /nonexistent-dir/f: No such file or directory");
  // /dev/full can be opened, but writing to it fails, which reaches the write error.
  EXPECT_FALSE(writeFile("/dev/full", "x", error));
  EXPECT_EQ(error, "cannot write /dev/full: No space left on device");
  EXPECT_FALSE(readFile("/nonexistent-dir/f", text, error));
  EXPECT_EQ(error, "cannot open /nonexistent-dir/f: No such file or directory");
  // A directory opens for reading and then fails on the read itself.
  EXPECT_FALSE(readFile("/", text, error));
  EXPECT_EQ(error, "cannot read /: Is a directory");
}

}  // namespace
}  // namespace sim
