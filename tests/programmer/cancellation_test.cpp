// A cancellation that lands between the frames of an operation, or in one of
// its waits, on the run's own cancel check.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/chip_fixture.h"

namespace {

using programmer_test::ExpectedConsole;
using programmer_test::guardedOperations;
using programmer_test::kAtStart;
using programmer_test::resetConsole;
using programmer_test::SimProgrammer;
using testing_support::CapturedOutput;

// Both frames are spelled out as bytes, so the comparisons below hold the program to what goes
// over the line and not to its own constants.
constexpr CommandFrame kEnableFrame{0xAC, 0x53, 0xAA, 0x55};
constexpr CommandFrame kPollFrame{0x7F, 0xFE, 0x00, 0x00};

// Sets `flag`, as a signal handler would, when the chip takes the `nth`
// frame that starts with `code`: while that frame's answer is awaited.
sim::LinkChip::FrameHook cancelAt(bool& flag, uint8_t code, int nth) {
  return [&flag, code, nth, seen = 0](const CommandFrame& f, std::vector<sim::Output>&) mutable {
    if (f[0] == code && ++seen == nth)
      flag = true;
  };
}

TEST(Cancellation, RequestedBeforeAnOperationStartsNothingIsSentOrPrinted) {
  SimProgrammer connection;
  ASSERT_TRUE(connection.programmer.interfaceEnabled());
  connection.cancelRequested = true;
  CapturedOutput output;
  EXPECT_FALSE(connection.programmer.enableInterface());
  for (const auto& op : guardedOperations())
    EXPECT_FALSE(op.run(connection.programmer)) << op.name;
  output.finish();
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
  EXPECT_TRUE(connection.frames().empty());
}

// Cancelled during the third of the attempts that a silent chip gets: no
// fourth goes out, and the pause after the third ends the enable.
TEST(Cancellation, EnableInterfaceStopsAfterTheFailedAttemptAndShowsCancelled) {
  sim::ChipConfig config;
  config.silentEnables = 1000;
  bool cancel = false;
  SimProgrammer connection(config, cancelAt(cancel, command::kEnableInterfaceCode, 3), &cancel);

  EXPECT_FALSE(connection.programmer.interfaceEnabled());
  ExpectedConsole expected;
  expected.shows(kAtStart, "Enabling interface ").shows(kAtStart, "Cancelled");
  EXPECT_EQ(connection.construction.out(), expected.out);
  EXPECT_EQ(connection.construction.err(), "");
  EXPECT_EQ(connection.record().frames, std::vector<CommandFrame>(3, kEnableFrame));
  // Three unanswered attempts of 500 ms, each with its pause of 100 ms.
  EXPECT_EQ(connection.chip.nowUs(), 1800000u);
}

// One wait that polls the chip's state, with the fault that keeps the chip busy and the pause that
// the elapsed time is computed from.
struct BusyWait {
  const char* name;
  bool crcCheck;  // runCRCCheck, else waitForFMS
  std::vector<sim::Fault> stuck;
  uint64_t pauseUs;  // between two polls
};

class CancelBetweenPolls : public ::testing::TestWithParam<BusyWait> {};

// A chip that stays busy, cancelled while the third poll is awaited: the
// wait stops at that poll, silently, long before its own bound.
TEST_P(CancelBetweenPolls, EndsTheWaitWithoutAReport) {
  const BusyWait& c = GetParam();
  sim::ChipConfig config;
  config.faults = c.stuck;
  bool cancel = false;
  SimProgrammer connection(config, cancelAt(cancel, command::kCheckStateCode, 3), &cancel);
  ASSERT_TRUE(connection.programmer.interfaceEnabled());
  resetConsole(connection.console);
  const uint64_t start = connection.chip.nowUs();

  CapturedOutput output;
  const bool result =
      c.crcCheck ? connection.programmer.runCRCCheck() : connection.programmer.waitForFMS();
  output.finish();

  EXPECT_FALSE(result);
  EXPECT_EQ(output.err(), "");
  std::vector<CommandFrame> frames;
  if (c.crcCheck)
    frames.push_back({0xC3, 0x00, 0x00, 0x00});
  frames.insert(frames.end(), 3, kPollFrame);
  EXPECT_EQ(connection.frames(), frames);
  EXPECT_EQ(connection.chip.nowUs() - start, 2 * c.pauseUs);
  ExpectedConsole expected;
  if (c.crcCheck) {
    expected.shows(kAtStart, "CRC Check ");
    for (int i = 0; i < 3; ++i)
      expected.shows(kAtStart, "CRC Check Waiting");
  } else {
    expected.shows(kAtStart, "Idle (Waiting for FMS)");
  }
  EXPECT_EQ(output.out(), expected.out);
}

// The plain wait meets its fault on the state poll, the CRC check on the command that starts it.
// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CancelBetweenPolls,
    ::testing::Values(BusyWait{"WaitForFMS",
                               false,
                               {{command::kCheckStateCode, 1, 0, sim::FaultKind::StuckBusy}},
                               5000},
                      BusyWait{"RunCRCCheck",
                               true,
                               {{command::kCRCCheckCode, 1, 1, sim::FaultKind::StuckBusy}},
                               1000000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
