#include "programmer/chip_programmer.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "serial/port_latency.h"
#include "sim/transport/pty_chip.h"
#include "sim/transport/sysfs_gpio_tree.h"
#include "support/chip_fixture.h"
#include "support/temp_dir.h"

namespace {

using programmer_test::ExpectedConsole;
using programmer_test::guardedOperations;
using programmer_test::kAtStart;
using programmer_test::resetConsole;
using programmer_test::SimProgrammer;
using testing_support::CapturedOutput;
using testing_support::readText;

// What an enable attempt that gets no answer costs: the answer's budget of
// 500 ms, then the pause of 100 ms before the next attempt.
constexpr uint64_t kUnansweredEnableUs = 600000;

TEST(EnableInterface, ChipThatAnswersTheThirdAttemptIsEnabledWithoutAReport) {
  sim::ChipConfig config;
  config.silentEnables = 2;
  SimProgrammer connection(config);

  EXPECT_TRUE(connection.programmer.interfaceEnabled());
  EXPECT_EQ(connection.construction.out(),
            ExpectedConsole().shows(kAtStart, "Enabling interface ").out);
  EXPECT_EQ(connection.construction.err(), "");
  EXPECT_EQ(connection.record().framesByCommand[command::kEnableInterfaceCode], 3);
  EXPECT_TRUE(connection.chip.model().interfaceEnabled());
  EXPECT_EQ(connection.chip.nowUs(), 2 * kUnansweredEnableUs);
}

TEST(EnableInterface, ChipThatNeverAnswersGetsTenAttemptsAndOneReport) {
  sim::ChipConfig config;
  config.silentEnables = 1000;
  SimProgrammer connection(config);

  EXPECT_FALSE(connection.programmer.interfaceEnabled());
  ExpectedConsole expected;
  expected.shows(kAtStart, "Enabling interface ")
      .message(1, "Response: <>\nExpected: <ac 53 aa 55>\n\n");
  EXPECT_EQ(connection.construction.out(), expected.out);
  EXPECT_EQ(connection.construction.err(), expected.err);
  EXPECT_EQ(connection.record().framesByCommand[command::kEnableInterfaceCode], 10);
  EXPECT_EQ(connection.chip.nowUs(), 10 * kUnansweredEnableUs);
}

TEST(EnableInterface, LeftoverGarbageOfAnAttemptDoesNotShiftTheNext) {
  // The first answer comes with two bytes too many in front; what is left
  // over would spoil every later echo if it stayed queued.
  int enables = 0;
  const auto garbageFirst = [&enables](const CommandFrame& f, std::vector<sim::Output>& answers) {
    if (f == command::kEnableInterface && ++enables == 1)
      answers = {{{0xFF, 0xFF, 0xAC, 0x53, 0xAA, 0x55}, 0}};
  };
  SimProgrammer connection({}, garbageFirst);

  EXPECT_TRUE(connection.programmer.interfaceEnabled());
  EXPECT_EQ(enables, 2);
  EXPECT_EQ(connection.construction.out(),
            ExpectedConsole().shows(kAtStart, "Enabling interface ").out);
  EXPECT_EQ(connection.construction.err(), "");
}

TEST(RestartChip, PulsesTheChipPastItsGarbageAndEnablesItAgain) {
  sim::ChipConfig config;
  // Sent by the chip as it comes out of reset; left queued it would spoil
  // the first enable attempt of every restart.
  config.garbageAfterReset = {0x00, 0x13, 0x37};
  SimProgrammer connection(config);
  ASSERT_TRUE(connection.programmer.interfaceEnabled());
  resetConsole(connection.console);
  const uint64_t before = connection.chip.nowUs();

  CapturedOutput restart;
  EXPECT_TRUE(connection.programmer.restartChip());
  restart.finish();
  EXPECT_TRUE(connection.programmer.interfaceEnabled());
  EXPECT_EQ(restart.out(), ExpectedConsole()
                               .shows(kAtStart, "Restarting chip ")
                               .shows(kAtStart, "Enabling interface ")
                               .out);
  EXPECT_EQ(restart.err(), "");
  EXPECT_EQ(connection.record().resets, 1);
  EXPECT_FALSE(connection.chip.model().inReset());
  EXPECT_EQ(connection.record().framesByCommand[command::kEnableInterfaceCode], 2);
  // High, then low, each for the chip's reset time of 7.5 ms.
  EXPECT_GE(connection.chip.nowUs() - before, 15000u);
  EXPECT_TRUE(connection.record().misuse.empty()) << connection.record().misuse.front();
}

TEST(Guard, WithTheInterfaceOffNothingIsSentOrPrinted) {
  sim::ChipConfig config;
  config.silentEnables = 1000;
  SimProgrammer connection(config);
  ASSERT_FALSE(connection.programmer.interfaceEnabled());

  CapturedOutput output;
  // No reset line: restartChip refuses at once as well.
  RunContext withoutResetLine = connection.run;
  withoutResetLine.resetLine = {};
  EXPECT_FALSE(ChipProgrammer(withoutResetLine).restartChip());
  for (const auto& op : guardedOperations())
    EXPECT_FALSE(op.run(connection.programmer)) << op.name;
  output.finish();
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
  EXPECT_TRUE(connection.frames().empty());
}

TEST(LostLine, HangUpIsReportedOnceAndEveryLaterOperationFailsSilently) {
  sim::ChipConfig config;
  config.faults = {{command::kEraseSectorCode, 2, 1, sim::FaultKind::HangUp}};
  SimProgrammer connection(config);
  ChipProgrammer& programmer = connection.programmer;
  {
    CapturedOutput quiet;
    ASSERT_TRUE(programmer.eraseSector(0));
  }
  const size_t framesBefore = connection.frames().size();
  resetConsole(connection.console);

  CapturedOutput output;
  EXPECT_FALSE(programmer.eraseSector(1));
  EXPECT_FALSE(programmer.enableInterface());
  EXPECT_FALSE(programmer.restartChip());
  for (const auto& op : guardedOperations())
    EXPECT_FALSE(op.run(programmer)) << op.name;
  output.finish();

  EXPECT_TRUE(connection.run.lineLost);
  ExpectedConsole expected;
  expected.shows("  1.56% Sector  1/63 addr=0x000800 ", "Erasing ")
      .message(2, "simulated chip: the line hung up\n");
  EXPECT_EQ(output.out(), expected.out);
  EXPECT_EQ(output.err(), expected.err);
  // The erase frame that met the hang-up, and nothing after it.
  EXPECT_EQ(connection.frames().size(), framesBefore + 1);
  // Nor a reset pulse: the chip would only be left in reset.
  EXPECT_EQ(connection.record().resets, 0);
}

}  // namespace
