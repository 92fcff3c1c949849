#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/chip_fixture.h"

namespace {

using programmer_test::countFrames;
using programmer_test::ExpectedConsole;
using programmer_test::kAtStart;
using programmer_test::resetConsole;
using programmer_test::SimProgrammer;
using programmer_test::statusScript;
using testing_support::CapturedOutput;

// Sector 5 of 64, 10240 bytes into the flash.
constexpr std::string_view kSector5 = "  7.81% Sector  5/63 addr=0x002800 ";

struct StatusCase {
  const char* name;
  // Given to statusScript as the answers to successive polls; the last one is the status that
  // should end the wait.
  std::vector<uint8_t> statuses;
  size_t polls;
};

class WaitForFMSStatus : public ::testing::TestWithParam<StatusCase> {};

// Only bit 3 of the status byte means busy.
TEST_P(WaitForFMSStatus, PollsUntilTheBusyBitIsClear) {
  const StatusCase& c = GetParam();
  SimProgrammer connection({}, statusScript(c.statuses));
  ASSERT_TRUE(connection.programmer.interfaceEnabled());
  resetConsole(connection.console);

  CapturedOutput output;
  const bool idle = connection.programmer.waitForFMS();
  output.finish();

  EXPECT_TRUE(idle);
  EXPECT_EQ(connection.frames(), std::vector<CommandFrame>(c.polls, {0x7F, 0xFE, 0x00, 0x00}));
  EXPECT_EQ(output.out(), ExpectedConsole().shows(kAtStart, "Idle (Waiting for FMS)").out);
  EXPECT_EQ(output.err(), "");
}

// 0A and 0C carry a CRC result together with the busy bit, and the wait must go on to a second
// poll. F7 has every bit set but bit 3 and must count as idle at once; a wait that compared the
// whole byte with zero would never accept it.
INSTANTIATE_TEST_SUITE_P(Cases, WaitForFMSStatus,
                         ::testing::Values(StatusCase{"IdleAtOnce", {0x00}, 1},
                                           StatusCase{
                                               "BusyThriceThenIdle", {0x08, 0x08, 0x08, 0x00}, 4},
                                           StatusCase{"BusyWithCRCPassed", {0x0A, 0x00}, 2},
                                           StatusCase{"BusyWithCRCFailed", {0x0C, 0x00}, 2},
                                           StatusCase{"CRCPassedOnly", {0x02}, 1},
                                           StatusCase{"CRCFailedOnly", {0x04}, 1},
                                           StatusCase{"EveryOtherBit", {0xF7}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A state poll answered short, by either of the two waits that poll: the
// exchange is reported as it went, the wait fails and polls no more.
struct ShortPollCase {
  const char* name;
  std::vector<uint8_t> answer;
  // Plain function pointers are enough here because the lambdas in the table capture nothing and
  // so convert to them.
  bool (*wait)(ChipProgrammer&);
  ExpectedConsole (*shown)();
  // The frame sent and the bytes that came back, as printed; fewer than four received bytes make
  // the answer short.
  const char* report;
};

class ShortStatePoll : public ::testing::TestWithParam<ShortPollCase> {};

TEST_P(ShortStatePoll, IsReportedAndFailsTheWait) {
  const ShortPollCase& c = GetParam();
  SimProgrammer connection({}, [&c](const CommandFrame& f, std::vector<sim::Output>& answers) {
    if (f == command::kCheckState)
      answers = {{c.answer, 0}};
  });
  resetConsole(connection.console);

  CapturedOutput output;
  EXPECT_FALSE(c.wait(connection.programmer));
  output.finish();

  ExpectedConsole expected = c.shown();
  expected.message(1, c.report);
  EXPECT_EQ(output.out(), expected.out);
  EXPECT_EQ(output.err(), expected.err);
  EXPECT_EQ(countFrames(connection.frames(), command::kCheckStateCode), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, ShortStatePoll,
    ::testing::Values(ShortPollCase{"WaitForFMS",
                                    {0x7F, 0xFE},
                                    [](ChipProgrammer& p) { return p.waitForFMS(); },
                                    [] {
                                      // The text expected before the report differs: the plain
                                      // wait shows its waiting text ahead of the poll, while the
                                      // CRC check has shown only its opening text when the poll
                                      // fails.
                                      return ExpectedConsole().shows(kAtStart,
                                                                     "Idle (Waiting for FMS)");
                                    },
                                    " Sent: <7f fe 00 00>\nRecvd: <7f fe>\n"},
                      ShortPollCase{"RunCRCCheck",
                                    {0x7F, 0xFE, 0x00},
                                    [](ChipProgrammer& p) { return p.runCRCCheck(); },
                                    [] { return ExpectedConsole().shows(kAtStart, "CRC Check "); },
                                    " Sent: <7f fe 00 00>\nRecvd: <7f fe 00>\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WaitForFMS, GivesUpOnAStateMachineThatStaysBusy) {
  sim::ChipConfig config;
  config.faults = {{command::kCheckStateCode, 1, 0, sim::FaultKind::StuckBusy}};
  SimProgrammer connection(config);
  resetConsole(connection.console);
  const uint64_t start = connection.chip.nowUs();

  CapturedOutput output;
  EXPECT_FALSE(connection.programmer.waitForFMS());
  output.finish();

  ExpectedConsole expected;
  expected.shows(kAtStart, "Idle (Waiting for FMS)")
      .message(2, "Flash state machine still busy after 3000 ms\n");
  EXPECT_EQ(output.out(), expected.out);
  EXPECT_EQ(output.err(), expected.err);
  // Polled at once and every 5 ms, until a poll finds the 3000 ms spent.
  EXPECT_EQ(connection.chip.nowUs() - start, 3000000u);
  EXPECT_EQ(connection.frames(), std::vector<CommandFrame>(601, {0x7F, 0xFE, 0x00, 0x00}));
}

TEST(EraseSector, ErasesTheSectorAndWaitsForTheStateMachine) {
  sim::ChipConfig config;
  config.eraseBusyUs = 30000;
  SimProgrammer connection(config);
  std::vector<uint8_t>& flash = connection.chip.model().flash();
  std::fill(flash.begin(), flash.end(), 0x00);
  resetConsole(connection.console);

  CapturedOutput output;
  EXPECT_TRUE(connection.programmer.eraseSector(5));
  output.finish();

  // Busy for 30 ms and polled every 5 ms: idle at the seventh poll.
  std::vector<CommandFrame> frames{{0x0B, 0x05, 0xFF, 0xFF}};
  frames.insert(frames.end(), 7, {0x7F, 0xFE, 0x00, 0x00});
  EXPECT_EQ(connection.frames(), frames);
  EXPECT_EQ(output.out(), ExpectedConsole()
                              .shows(kSector5, "Erasing ")
                              .shows(kSector5, "Erasing (Waiting for FMS)")
                              .out);
  EXPECT_EQ(output.out().substr(0, 44), "\r  7.81% Sector  5/63 addr=0x002800 Erasing ");
  EXPECT_EQ(output.err(), "");
  for (size_t i = 0; i < sim::kFlashSize; ++i) {
    const bool inSector5 = i / sim::kSectorSize == 5;
    ASSERT_EQ(flash[i], inSector5 ? 0xFF : 0x00) << "at " << i;
  }
  EXPECT_TRUE(connection.record().misuse.empty()) << connection.record().misuse.front();
}

struct EraseFault {
  const char* name;
  // A list, because the second case needs both a spoiled echo and a poll without an answer in the
  // same erase.
  std::vector<sim::Fault> faults;
  const char* report;  // the one report printed
};

class EraseSectorFailure : public ::testing::TestWithParam<EraseFault> {};

TEST_P(EraseSectorFailure, ReportsOnceAndFails) {
  sim::ChipConfig config;
  config.faults = GetParam().faults;
  SimProgrammer connection(config);
  resetConsole(connection.console);

  CapturedOutput output;
  EXPECT_FALSE(connection.programmer.eraseSector(5));
  output.finish();

  ExpectedConsole expected;
  expected.shows(kSector5, "Erasing ")
      .shows(kSector5, "Erasing (Waiting for FMS)")
      .message(1, GetParam().report);
  EXPECT_EQ(output.out(), expected.out);
  EXPECT_EQ(output.err(), expected.err);
}

// The echo is judged only after the wait; a failed wait is the only report.
INSTANTIATE_TEST_SUITE_P(
    Cases, EraseSectorFailure,
    ::testing::Values(EraseFault{"WrongEcho",
                                 {{0x0B, 1, 1, sim::FaultKind::Corrupt}},
                                 "Response: <0b 05 ff 00>\nExpected: <0b 05 ff ff>\n\n"},
                      EraseFault{"WrongEchoThenSilentPoll",
                                 {{0x0B, 1, 1, sim::FaultKind::Corrupt},
                                  {0x7F, 1, 1, sim::FaultKind::NoAnswer}},
                                 " Sent: <7f fe 00 00>\nRecvd: <>\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
