// The chip started into its firmware at the end of a run: --restart after a
// flash or a read, and --verify, which checks what the flash holds and
// writes nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

using testing_support::readBytes;

class ChipRestartTest : public E2eTest {
 protected:
  // What the reads and --verify must leave alone.
  static void expectNothingWritten(const SandboxRun& r) {
    for (const char* key : {"erase_commands", "flash_commands", "chip_erases", "frames_sram",
                            "frames_writenvr", "misuse"})
      EXPECT_EQ(r.value(key), "0") << key;
    EXPECT_EQ(r.value("chip_in_reset"), "0");
    EXPECT_EQ(r.value("tty_holders_after_exit"), "0");
  }
};

struct RestartCase {
  const char* name;
  std::vector<std::string> toolArgs;
  const char* resets;
};

TEST_F(ChipRestartTest, RestartOptionPulsesTheResetLineOnceMoreAfterAFlash) {
  std::vector<uint8_t> image;
  const std::string hex = makeHex(Converter::SrecCat, {{0, 4096}, {0x10000, 700}}, image);
  const std::vector<RestartCase> cases = {
      {"without --restart", {}, "1"},
      {"with --restart", {"--restart"}, "2"},
  };
  for (const RestartCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SandboxRun r = run(withChipTimes({"--expect-bin", writeImage(image)}), hex, c.toolArgs);
    SKIP_WITHOUT_SANDBOX(r);
    ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
    EXPECT_EQ(r.status, 0) << E2E_RUN_TRACE(r);
    EXPECT_EQ(r.value("flash_matches"), "1") << r.value("flash_first_difference");
    EXPECT_EQ(r.value("crc_passed"), "1");
    EXPECT_EQ(r.value("resets"), c.resets);
    EXPECT_EQ(r.value("chip_in_reset"), "0");
    EXPECT_EQ(r.value("unexport"), "22");
    EXPECT_EQ(r.err, "");
    // The last pulse draws nothing: the line still ends in "Done".
    EXPECT_EQ(parseDraw(finalDraw(r.out)).text, "Done");
  }
}

TEST_F(ChipRestartTest, RestartOptionAfterAReadLeavesTheChipRunning) {
  // The sandbox runs `TOOL HEXFILE TTY`: the option stands in for the HEX file.
  const SandboxRun r = run({}, "--read-lock-bits", {"--restart"});
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.status, 0) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.value("frames_readlock"), "9");
  EXPECT_EQ(r.value("resets"), "2");
  expectNothingWritten(r);
}

struct VerifyCase {
  const char* name;
  bool corrupt;  // one byte of the flash no longer matches its checksum
  int status;
  const char* crcPassed;
};

TEST_F(ChipRestartTest, VerifyRunsTheChipsCheckOverItsFlashAndWritesNothing) {
  std::vector<uint8_t> flash(sim::kFlashSize, kBlank);
  for (size_t i = 0; i < 9000; ++i)
    flash[i] = static_cast<uint8_t>(i * 37 + 11);
  sim::storeChecksum(flash);
  const std::vector<VerifyCase> cases = {
      {"a flash that matches its checksum", false, 0, "1"},
      {"a flash whose CRC does not match", true, 1, "0"},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> initial = flash;
    if (c.corrupt)
      initial[4321] ^= 0x10;
    const std::string initialFile = path("initial.bin");
    writeFile(initialFile, initial.data(), initial.size());
    const std::string after = path("after.bin");
    const SandboxRun r =
        run(withChipTimes({"--initial-flash", initialFile, "--dump-flash", after}), "--verify", {});
    SKIP_WITHOUT_SANDBOX(r);
    ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
    EXPECT_EQ(r.status, c.status) << E2E_RUN_TRACE(r);
    EXPECT_EQ(r.value("crc_checks"), "1");
    EXPECT_EQ(r.value("crc_passed"), c.crcPassed);
    // Restarted into the programming interface, then into the firmware.
    EXPECT_EQ(r.value("resets"), "2");
    expectNothingWritten(r);
    EXPECT_EQ(readBytes(after), initial);
    EXPECT_EQ(parseDraw(finalDraw(r.out)).text, c.status == 0 ? "Done" : "Failed");
  }
}

TEST_F(ChipRestartTest, VerifyOfAChipThatNeverAnswersFails) {
  const SandboxRun r = run({"--silent-enables=100"}, "--verify", {});
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.status, 1) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.value("crc_checks"), "0");
  expectNothingWritten(r);
}

}  // namespace
}  // namespace e2e
