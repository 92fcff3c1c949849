// A whole flash with its three retry levels, run in-process against the
// simulated chip on its own clock: the countdowns and the chip's pauses take
// no real time, and what the run drew, sent and left in the flash is seen
// exactly.

#include "app/flash_steps.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/closing_line.h"
#include "console/progress_renderer.h"
#include "programmer/command_frame.h"
#include "sim/chip/crc32_mpeg2.h"
#include "sim/chip/options.h"
#include "support/chip_fixture.h"

namespace {

using testing_support::CapturedOutput;

// 40 KB of a counting pattern, the rest blank, and the checksum that the
// chip's CRC check looks for at the end, as the HEX reader stores it.
FirmwareImage testImage() {
  FirmwareImage image(kFlashSize, kBlankByte);
  for (size_t i = 0; i < 40 * 1024; ++i)
    image[i] = static_cast<uint8_t>(i * 7 + i / 256);
  sim::storeChecksum(image);
  return image;
}

struct RetryCase {
  const char* name;
  std::vector<std::string> chipOptions;  // as the simulated chip's command line takes them
  bool done;
  int resets;  // the run's first restart included
  int eraseCommands;
  int crcChecks;
  int passRetries, sectorRetries, restartRetries;
  std::vector<std::string> countdowns;  // the first text of each countdown, in order
  int reports;                          // mismatch reports ("Response: <...>")
};

std::vector<RetryCase> retryCases() {
  return {
      // The 6th erase (sector 5) gets no echo: the sector is redone in place
      // after a chip restart.
      {"DroppedEchoRedoesTheSector",
       {"--fault=erase:noanswer:6"},
       true,
       2,
       65,
       1,
       0,
       1,
       0,
       {"Retrying sector in: 0.5s"},
       1},
      // Sector 5 fails all five tries: the whole flash starts over.
      {"SectorOutOfRetriesRepeatsThePass",
       {"--fault=erase:noanswer:6:5"},
       true,
       6,
       74,
       1,
       1,
       4,
       0,
       {"Retrying sector in: 0.5s", "Retrying sector in: 0.5s", "Retrying sector in: 0.5s",
        "Retrying sector in: 0.5s", "Retrying in: 2.0s"},
       5},
      // The first CRC check fails: the whole pass runs again.
      {"FailedCRCCheckRepeatsThePass",
       {"--crc-failures=1"},
       true,
       2,
       128,
       2,
       1,
       0,
       0,
       {"Retrying in: 2.0s"},
       0},
      // Every CRC check fails: after three passes the run gives up, although
      // the flash holds the image.
      {"CRCCheckFailingEveryTimeGivesUp",
       {"--crc-failures=3"},
       false,
       3,
       192,
       3,
       2,
       0,
       0,
       {"Retrying in: 2.0s", "Retrying in: 2.0s"},
       0},
      // The restart for the sector retry finds the chip silent for ten
      // attempts: the restart itself is retried, then sector 5 is redone.
      {"SilentChipAfterRestartRetriesTheRestart",
       {"--fault=erase:noanswer:6", "--fault=enable:noanswer:2:10"},
       true,
       3,
       65,
       1,
       0,
       1,
       1,
       {"Retrying sector in: 0.5s", "Retrying chip restart in: 0.3s"},
       2},
      // All three levels in one run: the sector retry's restart meets a
      // silent chip and is retried itself, and the pass's CRC check fails once.
      {"EveryLevelInOneRun",
       {"--fault=erase:noanswer:6", "--fault=enable:noanswer:2:10", "--crc-failures=1"},
       true,
       4,
       129,
       2,
       1,
       1,
       1,
       {"Retrying sector in: 0.5s", "Retrying chip restart in: 0.3s", "Retrying in: 2.0s"},
       2},
  };
}

// The first text of each countdown the live line drew: a countdown starts
// where the line's text turns to "Retrying ... in: " from anything else.
std::vector<std::string> countdownsDrawn(const std::string& out) {
  std::vector<std::string> starts;
  bool inCountdown = false;
  size_t at = out.find('\r');
  while (at != std::string::npos) {
    const size_t end = out.find('\r', at + 1);
    std::string line = out.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    line = line.size() > programmer_test::kAtStart.size()
               ? line.substr(programmer_test::kAtStart.size())
               : "";
    line.erase(line.find_last_not_of(' ') + 1);
    const bool countdown = line.starts_with("Retrying") && line.find(" in: ") != std::string::npos;
    if (countdown && !inCountdown)
      starts.push_back(line);
    inCountdown = countdown;
    at = end;
  }
  return starts;
}

// Seconds of the simulated clock that the countdowns `texts` stand for.
uint64_t countdownUs(const std::vector<std::string>& texts) {
  uint64_t us = 0;
  for (const std::string& text : texts)
    us += static_cast<uint64_t>(std::stod(text.substr(text.find(": ") + 2)) * 1e6);
  return us;
}

class FlashRetry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(FlashRetry, RetriesAtItsLevel) {
  const RetryCase& c = GetParam();
  sim::SimOptions options;
  std::string error;
  ASSERT_TRUE(parseSimOptions(c.chipOptions, options, error)) << error;
  const FirmwareImage image = testImage();
  sim::LinkChip simulated(options.chip);
  Console console;
  RunContext run{.link = simulated.link(),
                 .resetLine = simulated.resetLine(),
                 .clock = &simulated.clock(),
                 .console = console};
  RunRecord record;

  CapturedOutput output;
  ChipProgrammer programmer(run, {}, &record);
  // As main starts every run: the chip restarted into its interface.
  ASSERT_TRUE(programmer.restartChip());
  FlashJob job{
      .run = &run, .programmer = &programmer, .image = &image, .record = &record, .keep = {}};
  const uint64_t start = simulated.nowUs();
  const bool done = flashWithRetry(&job);
  const uint64_t took = simulated.nowUs() - start;
  output.finish();

  EXPECT_EQ(done, c.done);
  const sim::Record& chip = simulated.record();
  EXPECT_EQ(chip.resets, c.resets);
  EXPECT_EQ(chip.framesByCommand[command::kEraseSectorCode], c.eraseCommands);
  EXPECT_EQ(chip.crcChecks, c.crcChecks);
  EXPECT_EQ(chip.crcPassed, c.done ? 1 : 0);
  EXPECT_TRUE(chip.misuse.empty()) << chip.misuse.front();
  // Whatever the retries went through, the flash ends holding the image.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), simulated.model().flash().begin()));
  EXPECT_EQ(record.passRetries, c.passRetries);
  EXPECT_EQ(record.sectorRetries, c.sectorRetries);
  EXPECT_EQ(record.restartRetries, c.restartRetries);

  EXPECT_EQ(countdownsDrawn(output.out()), c.countdowns);
  // Each countdown lasted its whole length on the run's clock.
  EXPECT_GE(took, countdownUs(c.countdowns));
  // A run that gave up ends with what it left on the chip, as the chip
  // counts it.
  if (!c.done) {
    const std::set<int> programmed(chip.sectorsProgrammed.begin(), chip.sectorsProgrammed.end());
    const std::set<int> erased(chip.sectorsErased.begin(), chip.sectorsErased.end());
    EXPECT_EQ(closingLine(false, record),
              "The chip's CRC check failed. The flash may have changed (" +
                  std::to_string(erased.size()) + " sectors erased, " +
                  std::to_string(programmed.size()) +
                  " programmed): flash it again, or roll back to the previous firmware.\n");
  }
  size_t reports = 0;
  for (size_t at = output.out().find("Response: "); at != std::string::npos;
       at = output.out().find("Response: ", at + 1))
    ++reports;
  EXPECT_EQ(reports, static_cast<size_t>(c.reports));
}

INSTANTIATE_TEST_SUITE_P(Levels, FlashRetry, ::testing::ValuesIn(retryCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Under plain progress a retry is logged as whole lines: the failure, one
// line for its countdown, the restart, and the pass starting over.
TEST(FlashRetryPlain, APassRetryIsLoggedLineByLine) {
  sim::SimOptions options;
  std::string error;
  ASSERT_TRUE(parseSimOptions(std::vector<std::string>{"--crc-failures=1"}, options, error));
  FirmwareImage image(kFlashSize, kBlankByte);
  for (size_t i = 0; i + 4 < kFlashSize; ++i)
    image[i] = static_cast<uint8_t>(i);
  sim::storeChecksum(image);
  sim::LinkChip simulated(options.chip);
  Console console = consoleFor(ProgressStyle::Plain);
  RunContext run{.link = simulated.link(),
                 .resetLine = simulated.resetLine(),
                 .clock = &simulated.clock(),
                 .console = console};
  CapturedOutput output;
  ChipProgrammer programmer(run);
  ASSERT_TRUE(programmer.restartChip());
  FlashJob job{
      .run = &run, .programmer = &programmer, .image = &image, .record = nullptr, .keep = {}};
  EXPECT_TRUE(flashWithRetry(&job));
  output.finish();

  EXPECT_EQ(output.out().find('\r'), std::string::npos);
  EXPECT_NE(output.out().find(" 98.44% Sector 63/63 addr=0x01F801 CRC Check\n"
                              " 98.44% Sector 63/63 addr=0x01F801 CRC check failed\n"
                              " 98.44% Sector 63/63 addr=0x01F801 Retrying in: 2.0s\n"
                              " 98.44% Sector 63/63 addr=0x01F801 Restarting chip\n"
                              " 98.44% Sector 63/63 addr=0x01F801 Enabling interface\n"
                              "  0.00% Sector  0/63 addr=0x000000 Erasing\n"),
            std::string::npos)
      << output.out();
  EXPECT_EQ(simulated.record().crcPassed, 1);
}

}  // namespace
