#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/chip/crc32_mpeg2.h"
#include "support/chip_fixture.h"

namespace {

using programmer_test::ExpectedConsole;
using programmer_test::kAtStart;
using programmer_test::resetConsole;
using programmer_test::SimProgrammer;
using programmer_test::statusScript;
using testing_support::CapturedOutput;

// Failed and Neither both make runCRCCheck return false; only the console text tells them apart.
enum class Outcome { Passed, Failed, Neither };

struct CRCCase {
  const char* name;
  std::vector<uint8_t> statuses;
  Outcome outcome;
  // Stated apart from the status list so that a check which polls on after its verdict fails the
  // frame comparison.
  size_t polls;
};

class RunCRCCheckStatus : public ::testing::TestWithParam<CRCCase> {};

TEST_P(RunCRCCheckStatus, JudgesTheResultBitsBeforeTheBusyBit) {
  const CRCCase& c = GetParam();
  SimProgrammer connection({}, statusScript(c.statuses));
  resetConsole(connection.console);

  CapturedOutput output;
  const bool passed = connection.programmer.runCRCCheck();
  output.finish();

  EXPECT_EQ(passed, c.outcome == Outcome::Passed);
  std::vector<CommandFrame> frames{{0xC3, 0x00, 0x00, 0x00}};
  frames.insert(frames.end(), c.polls, {0x7F, 0xFE, 0x00, 0x00});
  EXPECT_EQ(connection.frames(), frames);

  ExpectedConsole expected;
  expected.shows(kAtStart, "CRC Check ");
  for (size_t i = 0; i < c.polls; ++i)
    expected.shows(kAtStart, "CRC Check Waiting");
  switch (c.outcome) {
    case Outcome::Passed:
      expected.shows(kAtStart, "Done ");
      break;
    case Outcome::Failed:
      expected.shows(kAtStart, "CRC check failed ");
      break;
    case Outcome::Neither:
      expected.message(2, "CRC check neither failed nor succeeded\n");
      break;
  }
  EXPECT_EQ(output.out(), expected.out);
  EXPECT_EQ(output.err(), expected.err);
}

// Bit 1 (02) means passed, bit 2 (04) failed and bit 3 (08) busy. Failure wins over success, so 06
// fails. A result bit also wins over busy, so 0A passes at the first poll instead of waiting for
// the busy bit to clear. A status with none of the three, such as 01, ends the check without a
// verdict.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunCRCCheckStatus,
    ::testing::Values(CRCCase{"Passed", {0x02}, Outcome::Passed, 1},
                      CRCCase{"BothResultBits", {0x06}, Outcome::Failed, 1},
                      CRCCase{"BusyAndPassed", {0x0A}, Outcome::Passed, 1},
                      CRCCase{"NoBits", {0x00}, Outcome::Neither, 1},
                      CRCCase{"UnexaminedBitOnly", {0x01}, Outcome::Neither, 1},
                      CRCCase{"BusyTwiceThenPassed", {0x08, 0x08, 0x02}, Outcome::Passed, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunCRCCheck, WrongEchoIsReportedButThePollsDecide) {
  SimProgrammer connection({}, [](const CommandFrame& f, std::vector<sim::Output>& answers) {
    if (f == command::kCRCCheck)
      answers = {{{0xC3, 0x00, 0x00, 0x01}, 0}};
    if (f == command::kCheckState)
      answers = {{{0x00, 0x00, 0x00, 0x02}, 0}};
  });
  resetConsole(connection.console);

  CapturedOutput output;
  EXPECT_TRUE(connection.programmer.runCRCCheck());
  output.finish();

  ExpectedConsole expected;
  expected.shows(kAtStart, "CRC Check ")
      .message(1, "Response: <c3 00 00 01>\nExpected: <c3 00 00 00>\n\n")
      .shows(kAtStart, "CRC Check Waiting")
      .shows(kAtStart, "Done ");
  EXPECT_EQ(output.out(), expected.out);
  EXPECT_EQ(output.err(), expected.err);
}

TEST(RunCRCCheck, GivesUpOnACheckThatStaysBusy) {
  sim::ChipConfig config;
  config.faults = {{command::kCRCCheckCode, 1, 1, sim::FaultKind::StuckBusy}};
  SimProgrammer connection(config);
  resetConsole(connection.console);
  const uint64_t start = connection.chip.nowUs();

  CapturedOutput output;
  EXPECT_FALSE(connection.programmer.runCRCCheck());
  output.finish();

  // Polled at once and after each pause of a second, until a poll finds the
  // minute spent: 61 polls, the last one 60 s after the first.
  EXPECT_EQ(connection.chip.nowUs() - start, 60000000u);
  std::vector<CommandFrame> frames{{0xC3, 0x00, 0x00, 0x00}};
  frames.insert(frames.end(), 61, {0x7F, 0xFE, 0x00, 0x00});
  EXPECT_EQ(connection.frames(), frames);
  ExpectedConsole expected;
  expected.shows(kAtStart, "CRC Check ");
  for (int i = 0; i < 61; ++i)
    expected.shows(kAtStart, "CRC Check Waiting");
  expected.message(2, "CRC check still busy after 60 s\n");
  EXPECT_EQ(output.out(), expected.out);
  EXPECT_EQ(output.err(), expected.err);
}

TEST(RunCRCCheck, FullImageProgrammedSectorBySectorPassesTheChipsCheck) {
  // Arbitrary content with blank sectors and blank runs, its checksum in the
  // last four bytes as the image reader stores it.
  FirmwareImage image(kFlashSize, kBlankByte);
  uint32_t seed = 12345;
  for (size_t i = 0; i < kChecksumOffset; ++i) {
    // The seed advances before the blank test, so skipped bytes use up a step too. The unsigned
    // arithmetic wraps at 32 bits, which keeps the content the same on every run.
    seed = seed * 1103515245 + 12345;
    const size_t sector = i / kSectorSize;
    const size_t offset = i % kSectorSize;
    // Sector 4, for example, is blank at offsets 0 to 27 and 2045 to 2047, while sector 0 has no
    // forced blanks. Sector 63 falls under the first condition (63 % 5 is 3), so it holds nothing
    // but the checksum.
    if (sector % 5 == 3 || offset < sector * 7 || offset > kSectorSize - sector)
      continue;
    image[i] = static_cast<uint8_t>(seed >> 16);
  }
  sim::storeChecksum(image);

  sim::ChipConfig config;
  config.eraseBusyUs = 1000;
  config.programBusyUs = 1000;
  // At 1.5 s the check outlasts the one-second pause between polls, so it cannot be finished at
  // the first poll.
  config.crcBusyUs = 1500000;
  SimProgrammer connection(config);
  std::vector<uint8_t>& flash = connection.chip.model().flash();
  // Starting from zeros instead of blank flash means the final comparison holds only if each
  // sector was really erased before it was programmed.
  std::fill(flash.begin(), flash.end(), 0x00);

  CapturedOutput output;
  ASSERT_TRUE(connection.programmer.waitForFMS());
  for (int sector = 0; sector < kSectorCount; ++sector) {
    ASSERT_TRUE(connection.programmer.eraseSector(static_cast<uint8_t>(sector))) << sector;
    ASSERT_TRUE(connection.programmer.programSector(image, sector)) << sector;
  }
  EXPECT_TRUE(connection.programmer.runCRCCheck());
  output.finish();

  EXPECT_EQ(output.err(), "");
  EXPECT_TRUE(flash == image);
  EXPECT_EQ(connection.record().crcChecks, 1);
  EXPECT_EQ(connection.record().crcPassed, 1);
  // The streamed front() is evaluated only when the expectation fails, which is when the list has
  // an entry.
  EXPECT_TRUE(connection.record().misuse.empty()) << connection.record().misuse.front();
}

}  // namespace
