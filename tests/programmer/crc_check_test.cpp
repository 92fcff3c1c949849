#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/crc32_mpeg2.h"
#include "support/chip_fixture.h"

namespace {

using programmer_test::countFrames;
using programmer_test::echo;
using programmer_test::ExpectedConsole;
using programmer_test::kAtStart;
using programmer_test::resetConsole;
using programmer_test::ScriptedChip;
using programmer_test::ScriptedProgrammer;
using programmer_test::SimProgrammer;
using programmer_test::statusScript;
using testing_support::CapturedOutput;
using Clock = std::chrono::steady_clock;

enum class Outcome { Passed, Failed, Neither };

struct CRCCase {
  const char* name;
  std::vector<uint8_t> statuses;
  Outcome outcome;
  size_t polls;
};

class RunCRCCheckStatus : public ::testing::TestWithParam<CRCCase> {};

TEST_P(RunCRCCheckStatus, JudgesTheResultBitsBeforeTheBusyBit) {
  const CRCCase& c = GetParam();
  ScriptedProgrammer connection(statusScript(c.statuses));
  resetConsole();

  CapturedOutput output;
  const bool passed = connection.programmer.runCRCCheck();
  output.finish();

  EXPECT_EQ(passed, c.outcome == Outcome::Passed);
  const std::vector<CommandFrame> frames = connection.chip.frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[frames.size() - c.polls - 1], (CommandFrame{0xC3, 0x00, 0x00, 0x00}));
  EXPECT_EQ(countFrames(frames, command::kCheckStateCode), c.polls);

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
  ScriptedProgrammer connection([](const CommandFrame& f) -> std::vector<uint8_t> {
    if (f == command::kCRCCheck)
      return {0xC3, 0x00, 0x00, 0x01};
    if (f == command::kCheckState)
      return {0x00, 0x00, 0x00, 0x02};
    return echo(f);
  });
  resetConsole();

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
  // The tool's bound is a minute; a second shows the same wait and report.
  EXPECT_EQ(crcBusyLimitS, 60);
  const int64_t toolLimit = crcBusyLimitS;
  crcBusyLimitS = 1;
  ScriptedProgrammer connection(statusScript({0x08}));
  resetConsole();

  CapturedOutput output;
  const auto start = Clock::now();
  EXPECT_FALSE(connection.programmer.runCRCCheck());
  const auto elapsed = Clock::now() - start;
  output.finish();
  crcBusyLimitS = toolLimit;

  // The millisecond clock may end the wait up to 1 ms early.
  EXPECT_GE(elapsed, std::chrono::milliseconds(999));
  EXPECT_LT(elapsed, std::chrono::seconds(30));
  EXPECT_EQ(output.err().substr(output.err().size() - 31), "CRC check still busy after 1 s\n");
  // A poll at the start and one after the pause of a second.
  EXPECT_EQ(countFrames(connection.chip.frames(), command::kCheckStateCode), 2u);
}

TEST(RunCRCCheck, FullImageProgrammedSectorBySectorPassesTheChipsCheck) {
  // Arbitrary content with blank sectors and blank runs, its checksum in the
  // last four bytes as the image reader stores it.
  FirmwareImage image(kFlashSize, kBlankByte);
  uint32_t seed = 12345;
  for (size_t i = 0; i < kChecksumOffset; ++i) {
    seed = seed * 1103515245 + 12345;
    const size_t sector = i / kSectorSize;
    const size_t offset = i % kSectorSize;
    if (sector % 5 == 3 || offset < sector * 7 || offset > kSectorSize - sector)
      continue;
    image[i] = static_cast<uint8_t>(seed >> 16);
  }
  sim::storeChecksum(image);

  sim::ChipConfig config;
  config.eraseBusyUs = 1000;
  config.programBusyUs = 1000;
  config.crcBusyUs = 1500000;
  SimProgrammer connection(config);
  connection.chip.withModel(
      [](sim::ChipModel& m) { std::fill(m.flash().begin(), m.flash().end(), 0x00); });

  CapturedOutput output;
  ASSERT_TRUE(connection.programmer.waitForFMS());
  for (int sector = 0; sector < kSectorCount; ++sector) {
    ASSERT_TRUE(connection.programmer.eraseSector(static_cast<uint8_t>(sector))) << sector;
    ASSERT_TRUE(connection.programmer.programSector(image, sector)) << sector;
  }
  EXPECT_TRUE(connection.programmer.runCRCCheck());
  output.finish();

  EXPECT_EQ(output.err(), "");
  connection.chip.withModel([&image](sim::ChipModel& m) {
    EXPECT_TRUE(m.flash() == image);
    EXPECT_EQ(m.record().crcChecks, 1);
    EXPECT_EQ(m.record().crcPassed, 1);
    EXPECT_TRUE(m.record().misuse.empty()) << m.record().misuse.front();
  });
}

}  // namespace
