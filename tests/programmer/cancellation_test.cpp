// The cancel flag is process-wide and never cleared: every case runs in a
// child process of its own.

#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/cancel.h"
#include "support/chip_fixture.h"

namespace {

using programmer_test::ChildChecks;
using programmer_test::ExpectedConsole;
using programmer_test::guardedOperations;
using programmer_test::kAtStart;
using programmer_test::resetConsole;
using programmer_test::runInChild;
using programmer_test::SimProgrammer;
using testing_support::CapturedOutput;

// Both frames are spelled out as bytes, so the comparisons below hold the program to what goes
// over the line and not to its own constants.
constexpr CommandFrame kEnableFrame{0xAC, 0x53, 0xAA, 0x55};
constexpr CommandFrame kPollFrame{0x7F, 0xFE, 0x00, 0x00};

// Requests cancellation, as a signal handler would, when the chip takes the
// `nth` frame that starts with `code`: while that frame's answer is awaited.
sim::LinkChip::FrameHook cancelAt(uint8_t code, int nth) {
  // The count lives in the closure and moves only on frames whose first byte matches, so other
  // commands in between do not shift it. With nth = 3 the signal handler is called at the third
  // match and not again at the fourth.
  return [code, nth, seen = 0](const CommandFrame& f, std::vector<sim::Output>&) mutable {
    if (f[0] == code && ++seen == nth)
      handleCancelSignal(SIGINT);
  };
}

TEST(Cancellation, RequestedBeforeAnOperationStartsNothingIsSentOrPrinted) {
  EXPECT_EQ(runInChild([] {
              // The checks run in the child, where a failed gtest expectation would not reach the
              // parent. ChildChecks gathers them into the result that the parent compares with 0.
              ChildChecks checks;
              SimProgrammer connection;
              checks.expect(connection.programmer.interfaceEnabled(), "interface not enabled");
              // The flag goes up only after the interface is known to be enabled. Otherwise the
              // refusals below could come from the disabled interface, which makes the same
              // operations fail just as silently.
              handleCancelSignal(SIGINT);
              CapturedOutput output;
              checks.expect(!connection.programmer.enableInterface(), "enableInterface");
              for (const auto& op : guardedOperations()) {
                checks.expect(!op.run(connection.programmer), op.name);
              }
              output.finish();
              checks.expect(output.out().empty(), "stdout: " + output.out());
              checks.expect(output.err().empty(), "stderr: " + output.err());
              // Construction has already sent an enable frame by now, so frames() has to leave
              // that one out for this to hold; the next test reads record().frames, which includes
              // it.
              checks.expect(connection.frames().empty(), "frames were sent");
              return checks.result();
            }),
            0);
}

// Cancelled during the third of the attempts that a silent chip gets: no
// fourth goes out, and the pause after the third ends the enable.
TEST(Cancellation, EnableInterfaceStopsAfterTheFailedAttemptAndShowsCancelled) {
  EXPECT_EQ(runInChild([] {
              ChildChecks checks;
              sim::ChipConfig config;
              // Far more than the ten attempts that a silent chip gets, so running out of attempts
              // or a late answer cannot end the enable before the cancellation does.
              config.silentEnables = 1000;
              // The constructor itself enables the interface and prints, so the console state has
              // to be reset before the connection is built.
              resetConsole();
              SimProgrammer connection(config, cancelAt(command::kEnableInterfaceCode, 3));

              checks.expect(!connection.programmer.interfaceEnabled(), "interface enabled");
              ExpectedConsole expected;
              expected.shows(kAtStart, "Enabling interface ").shows(kAtStart, "Cancelled");
              checks.expect(connection.construction.out() == expected.out,
                            "stdout: " + connection.construction.out());
              checks.expect(connection.construction.err().empty(),
                            "stderr: " + connection.construction.err());
              checks.expect(
                  connection.record().frames == std::vector<CommandFrame>(3, kEnableFrame),
                  "frames: " + std::to_string(connection.record().frames.size()));
              // Three unanswered attempts of 500 ms, each with its pause of 100 ms.
              checks.expect(connection.chip.nowUs() == 1800000,
                            "took " + std::to_string(connection.chip.nowUs()) + " us");
              return checks.result();
            }),
            0);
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
  EXPECT_EQ(runInChild([&c] {
              ChildChecks checks;
              sim::ChipConfig config;
              config.faults = c.stuck;
              // The hook is in place during construction too, but it counts only state polls, so
              // the enable frame does not use up one of the three.
              SimProgrammer connection(config, cancelAt(command::kCheckStateCode, 3));
              checks.expect(connection.programmer.interfaceEnabled(), "interface not enabled");
              // Clears what construction left on the console, so that the expected output starts
              // from an empty status line.
              resetConsole();
              // Taken after construction, so the time spent on enabling is not part of the
              // measured wait.
              const uint64_t start = connection.chip.nowUs();

              CapturedOutput output;
              const bool result = c.crcCheck ? connection.programmer.runCRCCheck()
                                             : connection.programmer.waitForFMS();
              output.finish();

              checks.expect(!result, "the wait succeeded");
              checks.expect(output.err().empty(), "stderr: " + output.err());
              std::vector<CommandFrame> frames;
              if (c.crcCheck)
                frames.push_back({0xC3, 0x00, 0x00, 0x00});
              // The CRC check sends its start command once and then polls; waitForFMS only polls.
              // Three polls in both cases means that none follows the cancelled one.
              frames.insert(frames.end(), 3, kPollFrame);
              checks.expect(connection.frames() == frames,
                            "frames: " + std::to_string(connection.frames().size()));
              const uint64_t elapsed = connection.chip.nowUs() - start;
              // Three polls have two pauses between them: 2 * 5000 = 10000 us for waitForFMS and 2
              // * 1000000 = 2000000 us for the CRC check. A pause after the cancelled poll would
              // make it three.
              checks.expect(elapsed == 2 * c.pauseUs, "took " + std::to_string(elapsed) + " us");
              ExpectedConsole expected;
              if (c.crcCheck) {
                expected.shows(kAtStart, "CRC Check ");
                // The CRC check shows its waiting text once for each poll, the cancelled one
                // included, while waitForFMS shows one line however often it polls.
                for (int i = 0; i < 3; ++i)
                  expected.shows(kAtStart, "CRC Check Waiting");
              } else {
                expected.shows(kAtStart, "Idle (Waiting for FMS)");
              }
              checks.expect(output.out() == expected.out, "stdout: " + output.out());
              return checks.result();
            }),
            0);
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
