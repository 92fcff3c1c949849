// The tool allocates nothing per frame: a run that sends eight times the
// frames makes exactly as many heap allocations. Counted by the preloaded
// counter, as the benchmark does.

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "hex_images.h"
#include "support/sandbox_runner.h"
#include "support/temp_dir.h"

namespace {

constexpr uint32_t kSeed = 7;
constexpr size_t kSectorBytes = 2048;

struct Counted {
  int status = -1;
  int64_t frames = 0;
  std::string allocations;
};

class ToolAllocations : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    dir_ = scratch_.path();
  }

  // Flashes an image whose first `bytes` bytes hold data.
  Counted flash(size_t bytes) {
    std::vector<uint8_t> image = bench::fullImage(kSeed);
    // Blanking the tail keeps it out of the HEX text, as toIntelHex leaves out blank 16-byte
    // lines: for 2048 bytes the file holds 128 data records. `bytes` must not exceed the image
    // size.
    std::fill(image.begin() + static_cast<std::ptrdiff_t>(bytes), image.end(), bench::kBlank);
    const std::string hex = dir_ + "/image.hex";
    const std::string count = dir_ + "/count";
    const std::string tool = dir_ + "/counted-tool";
    EXPECT_TRUE(testing_support::writeText(hex, bench::toIntelHex(image)));
    // The variables are exported inside this wrapper, not around the sandbox call, so they concern
    // the tool alone; `exec` then turns the shell into the tool, which starts with the counter
    // loaded.
    EXPECT_TRUE(testing_support::writeText(tool,
                                           "#!/bin/sh\nexport LD_PRELOAD='" UARTFLASH_MALLOC_COUNTER
                                           "'\nexport UARTFLASH_ALLOC_COUNT_FILE='" +
                                               count + "'\nexec '" UARTFLASH_TOOL "' \"$@\"\n",
                                           true));
    // Both calls use the same path, so a count left by the first must not pass for the second's.
    unlink(count.c_str());
    testing_support::SandboxCall call;
    call.sandbox = UARTFLASH_SANDBOX;
    call.reportPath = dir_ + "/report";
    call.args = {"--tool", tool, "--", hex};
    const testing_support::SandboxRun run = testing_support::runSandbox(call);
    return {run.status, run.number("frames"), testing_support::readText(count)};
  }

  testing_support::TempDir scratch_{"uartflash-alloc-test"};
  std::string dir_;
};

TEST_F(ToolAllocations, AreTheSameForOneSectorAndForEight) {
  const Counted one = flash(kSectorBytes);
  if (one.status == testing_support::kNoNamespaceStatus)
    GTEST_SKIP() << "no mount namespace for the sandbox";
  const Counted eight = flash(8 * kSectorBytes);
  ASSERT_EQ(one.status, 0);
  ASSERT_EQ(eight.status, 0);
  // Two empty texts would compare equal below, and the test would pass without a measurement.
  ASSERT_FALSE(one.allocations.empty()) << "the counter wrote nothing";
  // Equal counts prove something only if the larger run really sent many more frames: with 700
  // frames for one sector, eight must take more than 4200.
  EXPECT_GT(eight.frames, 6 * one.frames);
  EXPECT_EQ(eight.allocations, one.allocations);
}

}  // namespace
