// --progress=plain on whole runs of the real tool: the lines a log gets for a
// clean flash, a sector retry, a whole-pass retry and a cancellation, with
// the reports on their usual descriptor, and the size of a full flash's log.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

// A pass over the whole flash of 128 KB logs about 6 KB; the live status
// line writes some 50 KB for the same run.
constexpr size_t kPlainLogLimitPerPass = 10 * 1024;

struct PlainCase {
  const char* name;
  std::vector<std::string> chip;  // the simulated chip's faults, the sandbox's signals
  int status;
  std::string lines;   // consecutive lines that standard output must hold
  std::string ending;  // how standard output ends
  size_t passes = 1;   // over the whole flash
};

void PrintTo(const PlainCase& c, std::ostream* os) {
  *os << c.name;
}

const std::regex kCancelledAfterErasing(
    "Cancelled by a signal\\. The flash may have changed \\([0-9]+ sectors erased, [0-9]+ "
    "programmed\\): flash it again, or roll back to the previous firmware\\.\n");

class PlainProgressTest : public E2eTest, public ::testing::WithParamInterface<PlainCase> {};

TEST_P(PlainProgressTest, LogGetsWholeLinesAndTheUsualReports) {
  const PlainCase& c = GetParam();
  std::vector<uint8_t> image;
  // The whole flash but the checksum's four bytes.
  const std::string hex = makeHex(Converter::SrecCat, {{0, kChecksumOffset}}, image);
  const SandboxRun r = run(withChipTimes(c.chip), hex, {"--progress=plain"});
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);

  EXPECT_EQ(r.status, c.status) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_LT(r.out.size(), c.passes * kPlainLogLimitPerPass);
  EXPECT_TRUE(
      r.out.starts_with("  0.00% Sector  0/63 addr=0x000000 Reading hex-file\n"
                        "  0.00% Sector  0/63 addr=0x000000 Restarting chip\n"
                        "  0.00% Sector  0/63 addr=0x000000 Enabling interface\n"
                        "  0.00% Sector  0/63 addr=0x000000 Erasing\n"
                        "  0.00% Sector  0/63 addr=0x000000 Writing\n"
                        "  1.56% Sector  1/63 addr=0x000800 Erasing\n"))
      << r.out.substr(0, 400);
  EXPECT_NE(r.out.find(c.lines), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(c.ending)) << r.out.substr(r.out.size() - 300);
  // A run that did not flash ends with what it left on the chip.
  if (c.status == 0) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_TRUE(std::regex_match(r.err, kCancelledAfterErasing)) << r.err;
  }
}

const std::string kLastSector =
    " 98.44% Sector 63/63 addr=0x01F800 Erasing\n"
    " 98.44% Sector 63/63 addr=0x01F800 Writing\n"
    " 98.44% Sector 63/63 addr=0x01F801 CRC Check\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, PlainProgressTest,
    ::testing::Values(PlainCase{"CleanFlash",
                                {},
                                0,
                                kLastSector,
                                kLastSector + " 98.44% Sector 63/63 addr=0x01F801 Done\n"},
                      // The sixth erase frame is sector 5's.
                      PlainCase{"SectorRetry",
                                {"--fault=erase:noanswer:6"},
                                0,
                                "  7.81% Sector  5/63 addr=0x002800 Erasing\n"
                                "Response: <>\n"
                                "Expected: <0b 05 ff ff>\n"
                                "\n"
                                "  7.81% Sector  5/63 addr=0x002800 Retrying sector in: 0.5s\n"
                                "  7.81% Sector  5/63 addr=0x002800 Restarting chip\n"
                                "  7.81% Sector  5/63 addr=0x002800 Enabling interface\n"
                                "  7.81% Sector  5/63 addr=0x002800 Erasing\n"
                                "  7.81% Sector  5/63 addr=0x002800 Writing\n"
                                "  9.38% Sector  6/63 addr=0x003000 Erasing\n",
                                " 98.44% Sector 63/63 addr=0x01F801 Done\n"},
                      // Seen by the sector's retry engine and again by the whole pass's:
                      // logged once.
                      PlainCase{"Cancel",
                                {"--signal=SIGINT:frame=erase:3"},
                                1,
                                "",
                                "  3.12% Sector  2/63 addr=0x001000 Erasing\n"
                                "  3.12% Sector  2/63 addr=0x001000 Cancelled\n"}),
    [](const ::testing::TestParamInfo<PlainCase>& info) { return std::string(info.param.name); });

class NoProgressTest : public E2eTest {};

TEST_F(NoProgressTest, OnlyTheReportsAreWritten) {
  std::vector<uint8_t> image;
  const std::string hex = makeHex(Converter::SrecCat, {{0, 3000}}, image);
  const SandboxRun r =
      run(withChipTimes({"--fault=erase:noanswer:2", "--expect-bin", writeImage(image)}), hex,
          {"--progress=none"});
  SKIP_WITHOUT_SANDBOX(r);
  EXPECT_EQ(r.status, 0) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.value("flash_matches"), "1");
  EXPECT_EQ(r.out, "Response: <>\nExpected: <0b 01 ff ff>\n\n");
  EXPECT_EQ(r.err, "");
}

// A run that fails or is cancelled still says so, in one line on standard
// error: a chip that never answers, a cancel during the erases.
TEST_F(NoProgressTest, AFailedOrCancelledRunSaysHowItEnded) {
  struct Ending {
    const char* name;
    std::string chipOption;
    std::string out;
    std::string err;
    const char* frames;
  };
  const std::vector<Ending> endings = {
      {"dead chip", "--fault=enable:noanswer:1:0", "Response: <>\nExpected: <ac 53 aa 55>\n\n",
       "Failed\nThe chip did not answer. The flash was not changed: nothing to undo.\n", "10"},
      {"cancel", "--signal=SIGINT:frame=erase:3", "",
       "Cancelled\nCancelled by a signal. The flash may have changed (2 sectors erased, 2 "
       "programmed): flash it again, or roll back to the previous firmware.\n",
       nullptr},
  };
  std::vector<uint8_t> image;
  const std::string hex = makeHex(Converter::SrecCat, {{0, 3000}}, image);
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    const SandboxRun r = run(withChipTimes({e.chipOption}), hex, {"--progress=none"});
    SKIP_WITHOUT_SANDBOX(r);
    ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
    EXPECT_EQ(r.status, 1) << E2E_RUN_TRACE(r);
    EXPECT_EQ(r.out, e.out);
    EXPECT_EQ(r.err, e.err);
    EXPECT_EQ(r.value("resets"), "1");
    if (e.frames != nullptr) {
      EXPECT_EQ(r.value("frames"), e.frames);
    }
    EXPECT_EQ(r.value("erase_commands"), e.frames != nullptr ? "0" : "3");
    EXPECT_EQ(r.value("chip_in_reset"), "0");
    EXPECT_EQ(r.value("tty_holders_after_exit"), "0");
  }
}

}  // namespace
}  // namespace e2e
