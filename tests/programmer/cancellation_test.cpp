// The cancel flag is process-wide and never cleared: every case runs in a
// child process of its own.

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/cancel.h"
#include "support/chip_fixture.h"

namespace {

using programmer_test::ChildChecks;
using programmer_test::countFrames;
using programmer_test::echo;
using programmer_test::ExpectedConsole;
using programmer_test::guardedOperations;
using programmer_test::kAtStart;
using programmer_test::resetConsole;
using programmer_test::runInChild;
using programmer_test::ScriptedChip;
using programmer_test::SimProgrammer;
using programmer_test::statusScript;
using testing_support::CapturedOutput;
using Clock = std::chrono::steady_clock;

// Requests cancellation after `delay`, as a signal handler would.
std::thread cancelAfter(std::chrono::milliseconds delay) {
  return std::thread([delay] {
    std::this_thread::sleep_for(delay);
    handleCancelSignal(SIGINT);
  });
}

TEST(Cancellation, RequestedBeforeAnOperationStartsNothingIsSentOrPrinted) {
  EXPECT_EQ(runInChild([] {
              ChildChecks checks;
              SimProgrammer connection;
              checks.expect(connection.programmer.interfaceEnabled, "interface not enabled");
              handleCancelSignal(SIGINT);
              CapturedOutput output;
              checks.expect(!connection.programmer.enableInterface(), "enableInterface");
              for (const auto& op : guardedOperations()) {
                checks.expect(!op.run(connection.programmer), op.name);
              }
              output.finish();
              checks.expect(output.out().empty(), "stdout: " + output.out());
              checks.expect(output.err().empty(), "stderr: " + output.err());
              checks.expect(connection.frames().empty(), "frames were sent");
              return checks.result();
            }),
            0);
}

TEST(Cancellation, EnableInterfaceStopsAfterTheFailedAttemptAndShowsCancelled) {
  EXPECT_EQ(runInChild([] {
              ChildChecks checks;
              ScriptedChip chip([](const CommandFrame&) { return std::vector<uint8_t>{}; });
              resetConsole();
              std::thread canceller = cancelAfter(std::chrono::milliseconds(200));
              CapturedOutput output;
              ChipProgrammer programmer(chip.slavePath().c_str());
              output.finish();
              canceller.join();

              checks.expect(!programmer.interfaceEnabled, "interface enabled");
              ExpectedConsole expected;
              expected.shows(kAtStart, "Enabling interface ").shows(kAtStart, "Cancelled");
              checks.expect(output.out() == expected.out, "stdout: " + output.out());
              checks.expect(output.err().empty(), "stderr: " + output.err());
              const size_t attempts = chip.frameCount();
              checks.expect(attempts >= 1 && attempts <= 2,
                            "attempts: " + std::to_string(attempts));
              return checks.result();
            }),
            0);
}

struct BusyWait {
  const char* name;
  bool crcCheck;  // runCRCCheck, else waitForFMS
  int cancelAfterMs;
  size_t maxPolls;  // 0: any number
};

class CancelBetweenPolls : public ::testing::TestWithParam<BusyWait> {};

// A chip that stays busy: the wait must stop at the next poll, silently,
// long before its own bound.
TEST_P(CancelBetweenPolls, EndsTheWaitWithoutAReport) {
  const BusyWait c = GetParam();
  EXPECT_EQ(runInChild([&c] {
              ChildChecks checks;
              ScriptedChip chip(statusScript({0x08}));
              CapturedOutput construction;
              ChipProgrammer programmer(chip.slavePath().c_str());
              construction.finish();
              checks.expect(programmer.interfaceEnabled, "interface not enabled");
              resetConsole();

              std::thread canceller = cancelAfter(std::chrono::milliseconds(c.cancelAfterMs));
              CapturedOutput output;
              const auto start = Clock::now();
              const bool result = c.crcCheck ? programmer.runCRCCheck() : programmer.waitForFMS();
              const auto elapsed = Clock::now() - start;
              output.finish();
              canceller.join();

              checks.expect(!result, "the wait succeeded");
              checks.expect(elapsed < std::chrono::milliseconds(2500),
                            "waited " + std::to_string(elapsed.count()) + " ns");
              checks.expect(output.err().empty(), "stderr: " + output.err());
              const size_t polls = countFrames(chip.frames(), command::kCheckStateCode);
              // A cancellation in the pause between two polls lets no further
              // poll out.
              checks.expect(c.maxPolls == 0 || polls <= c.maxPolls,
                            "polls: " + std::to_string(polls));
              ExpectedConsole expected;
              if (c.crcCheck) {
                expected.shows(kAtStart, "CRC Check ");
                for (size_t i = 0; i < polls; ++i)
                  expected.shows(kAtStart, "CRC Check Waiting");
              } else {
                expected.shows(kAtStart, "Idle (Waiting for FMS)");
              }
              checks.expect(output.out() == expected.out, "stdout: " + output.out());
              return checks.result();
            }),
            0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelBetweenPolls,
                         // The second poll of the CRC check comes a second
                         // after the first: the cancellation lands in that pause.
                         ::testing::Values(BusyWait{"WaitForFMS", false, 100, 0},
                                           BusyWait{"RunCRCCheck", true, 300, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
