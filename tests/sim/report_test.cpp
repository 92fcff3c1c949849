/*
 * Checks the two texts made from a run's Record: the one-line summary for people and the key=value
 * report for scripts. The first two tests start from goodRun() and change a few fields, so the
 * expected text shows which field feeds which words. The last builds its frames by hand, because
 * the per-sector count depends on their order.
 */
#include "sim/chip/report.h"

#include <gtest/gtest.h>

#include <string>

namespace sim {
namespace {

// What a good run leaves: every sector erased once, some flashed twice (a
// lead-in byte first), one CRC check passed.
Record goodRun() {
  Record r;
  // Zero-filled frames, there for their number: no erase or flash command is among them, so the
  // report's sector_frames stays empty. The counts below add up to the same 45210.
  r.frames.resize(45210);
  r.framesByCommand[0xAC] = 1;
  r.framesByCommand[0x0B] = 64;
  r.framesByCommand[0x7F] = 45000;
  r.framesByCommand[0x20] = 96;
  r.framesByCommand[0x04] = 48;
  r.framesByCommand[0xC3] = 1;
  r.resets = 1;
  for (int s = 0; s < 64; ++s) {
    // Sectors are listed once per command, so programming gets 64 + 32 = 96 entries for 64
    // different sectors. The report prints both numbers, the summary the 64.
    r.sectorsErased.push_back(s);
    r.sectorsProgrammed.push_back(s);
    if (s % 2 == 0)
      r.sectorsProgrammed.push_back(s);
  }
  r.crcChecks = 1;
  r.crcPassed = 1;
  return r;
}

TEST(SimReport, SummaryLines) {
  Record r = goodRun();
  EXPECT_EQ(formatSummary(r),
            "sim: 45210 frames, 1 reset, 64 sectors erased, 64 programmed, CRC check passed\n");

  r.resets = 3;
  // The third check neither passed nor failed, and the summary leaves it unmentioned.
  r.crcChecks = 3;
  r.crcFailed = 1;
  r.misuse = {"a", "b"};
  EXPECT_EQ(formatSummary(r),
            "sim: 45210 frames, 3 resets, 64 sectors erased, 64 programmed, 3 CRC checks: 1 "
            "passed, 1 failed, 2 misuses\n");

  Record empty;
  EXPECT_EQ(formatSummary(empty),
            "sim: 0 frames, 0 resets, 0 sectors erased, 0 programmed, no CRC check\n");
  // One check started with no result counted reads as unfinished.
  empty.crcChecks = 1;
  EXPECT_EQ(formatSummary(empty),
            "sim: 0 frames, 0 resets, 0 sectors erased, 0 programmed, CRC check unfinished\n");
  empty.hungUp = true;
  EXPECT_EQ(formatSummary(empty),
            "sim: 0 frames, 0 resets, 0 sectors erased, 0 programmed, CRC "
            "check unfinished, line hung up\n");
}

TEST(SimReport, KeyValueLines) {
  Record r = goodRun();
  // 0x55 is no known command and lands in frames_unknown. The total stays 45210, since it isn't
  // summed from these counts.
  r.framesByCommand[0x55] = 2;
  r.chipErases = 1;
  // Misuse text is printed unescaped, so a reader of the report must split at the first equals
  // sign.
  r.misuse = {"frame 3: 55 01 02 03 is no command: no answer", "frame 9: x=y"};
  EXPECT_EQ(formatReport(r),
            "frames=45210\n"
            "frames_enable=1\n"
            "frames_state=45000\n"
            "frames_erase=64\n"
            "frames_sram=48\n"
            "frames_continue=0\n"
            "frames_flash=96\n"
            "frames_crc=1\n"
            "frames_erasechip=0\n"
            "frames_readnvr=0\n"
            "frames_readlock=0\n"
            "frames_writenvr=0\n"
            "frames_unknown=2\n"
            "resets=1\n"
            "sectors_erased=64\n"
            "erase_commands=64\n"
            "sectors_programmed=64\n"
            "flash_commands=96\n"
            "sector_frames=\n"
            "chip_erases=1\n"
            "crc_checks=1\n"
            "crc_passed=1\n"
            "crc_failed=0\n"
            "hung_up=0\n"
            "misuse=2\n"
            "misuse_line=frame 3: 55 01 02 03 is no command: no answer\n"
            "misuse_line=frame 9: x=y\n");
}

// Programming frames belong to the sector of the flash-from-SRAM that ends them.
TEST(SimReport, FramesPerSector) {
  Record r;
  // Sector 5 gets 1 for its erase, 2 for the first 0x04 and 0x20, and 3 for 0x04, 0x80 and 0x20,
  // six in total. Sector 63 has its erase alone; 0x7F and 0xC3 belong to no sector.
  r.frames = {{0x0B, 5, 0xFF, 0xFF}, {0x7F, 0xFE, 0, 0},     {0x04, 0, 1, 0x12},
              {0x20, 5, 0xFF, 0xFF}, {0x04, 0, 2, 0x34},     {0x80, 1, 2, 3},
              {0x20, 5, 0xFF, 0xFF}, {0x0B, 63, 0xFF, 0xFF}, {0xC3, 0, 0, 0}};
  EXPECT_NE(formatReport(r).find("\nsector_frames=5:6 63:1\n"), std::string::npos);
}

}  // namespace
}  // namespace sim
