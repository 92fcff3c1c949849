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

#include "app/cancel.h"
#include "console/live_progress.h"
#include "serial/line_state.h"
#include "serial/port_latency.h"
#include "sim/pty_chip.h"
#include "sim/sysfs_gpio_tree.h"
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
  resetConsole();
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
  resetConsole();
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
  resetConsole();
  SimProgrammer connection({}, garbageFirst);

  EXPECT_TRUE(connection.programmer.interfaceEnabled());
  EXPECT_EQ(enables, 2);
  EXPECT_EQ(connection.construction.out(),
            ExpectedConsole().shows(kAtStart, "Enabling interface ").out);
  EXPECT_EQ(connection.construction.err(), "");
}

TEST(Guard, WithoutATtyNothingIsSentOrPrinted) {
  resetConsole();
  const std::string path = "/nonexistent/uartflash-tty";
  CapturedOutput construction;
  // The reset line is never taken without the tty; its root leads nowhere
  // all the same.
  ChipProgrammer programmer(path.c_str(), ResetLineChoice{},
                            SystemRoots{.gpio = "/nonexistent/uartflash-gpio"}, {}, nullptr);
  construction.finish();
  EXPECT_FALSE(programmer.hasLink());
  EXPECT_FALSE(programmer.hasResetLine());
  EXPECT_FALSE(programmer.interfaceEnabled());
  EXPECT_EQ(construction.out(), testing_support::wipe());
  EXPECT_EQ(construction.err(), testing_support::wipe() +
                                    "openTTY: An error occurred while opening tty " + path +
                                    ": No such file or directory\n");

  CapturedOutput output;
  EXPECT_FALSE(programmer.enableInterface());
  EXPECT_FALSE(programmer.restartChip());
  for (const auto& op : guardedOperations())
    EXPECT_FALSE(op.run(programmer)) << op.name;
  output.finish();
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
}

TEST(Guard, WithTheInterfaceOffNothingIsSentOrPrinted) {
  sim::ChipConfig config;
  config.silentEnables = 1000;
  SimProgrammer connection(config);
  ASSERT_FALSE(connection.programmer.interfaceEnabled());

  CapturedOutput output;
  // No reset line: restartChip refuses at once as well.
  EXPECT_FALSE(connection.programmer.restartChip());
  for (const auto& op : guardedOperations())
    EXPECT_FALSE(op.run(connection.programmer)) << op.name;
  output.finish();
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
  EXPECT_TRUE(connection.frames().empty());
}

// The lost-line flag is process-wide and never cleared: the case runs in a
// child process of its own.
TEST(LostLine, HangUpIsReportedOnceAndEveryLaterOperationFailsSilently) {
  EXPECT_EQ(programmer_test::runInChild([] {
              programmer_test::ChildChecks checks;
              sim::ChipConfig config;
              config.faults = {{command::kEraseSectorCode, 2, 1, sim::FaultKind::HangUp}};
              SimProgrammer connection(config);
              ChipProgrammer& programmer = connection.programmer;
              {
                CapturedOutput quiet;
                checks.expect(programmer.eraseSector(0), "the first erase failed");
              }
              const size_t framesBefore = connection.frames().size();
              resetConsole();

              CapturedOutput output;
              const bool erased = programmer.eraseSector(1);
              const bool enabled = programmer.enableInterface();
              const bool restarted = programmer.restartChip();
              bool anyPassed = false;
              for (const auto& op : guardedOperations())
                anyPassed = anyPassed || op.run(programmer);
              output.finish();

              checks.expect(!erased && !enabled && !restarted && !anyPassed,
                            "an operation passed on a lost line");
              checks.expect(isLineLost(), "the line is not marked lost");
              ExpectedConsole expected;
              expected.shows("  1.56% Sector  1/63 addr=0x000800 ", "Erasing ")
                  .message(2, "simulated chip: the line hung up\n");
              checks.expect(output.out() == expected.out, "stdout: " + output.out());
              checks.expect(output.err() == expected.err, "stderr: " + output.err());
              // The erase frame that met the hang-up, and nothing after it.
              checks.expect(connection.frames().size() == framesBefore + 1,
                            "frames after the hang-up");
              return checks.result();
            }),
            0);
}

// A sysfs GPIO tree of our own for line 22, its value file a FIFO that the
// simulated chip reads as its reset input.
class ProgrammerResetLine : public ::testing::Test {
 protected:
  static constexpr uint32_t kLine = 22;
  inline static const ResetLineChoice kSysfsLine{ResetLineKind::Sysfs, kLine, {}};

  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    root_ = dir_.path();
  }
  void TearDown() override {
    tree_.reset();
    chip_.reset();
  }

  // The line appears on export, as the kernel's does; the chip starts
  // watching its value file at once.
  void makeTree(sim::ChipConfig config, bool unexportFile = true) {
    chip_ = std::make_unique<sim::PtyChip>(std::move(config));
    tree_ = std::make_unique<sim::SysfsGpioTree>(root_, kLine, sim::ValueFile::Fifo);
    tree_->onLineCreated([this] { chip_->watchResetFifo(tree_->linePath("/value")); });
    ASSERT_TRUE(tree_->addExport()) << tree_->lastError();
    if (unexportFile) {
      ASSERT_TRUE(tree_->addUnexport()) << tree_->lastError();
    }
  }

  SystemRoots roots() const { return {.gpio = root_.c_str()}; }

  sim::Record record() {
    sim::Record r;
    chip_->withModel([&r](sim::ChipModel& m) { r = m.record(); });
    return r;
  }

  testing_support::TempDir dir_{"uartflash-gpio"};
  std::string root_;
  std::unique_ptr<sim::PtyChip> chip_;
  std::unique_ptr<sim::SysfsGpioTree> tree_;
};

TEST_F(ProgrammerResetLine, ConstructionAndRestartPulseTheChipPastItsGarbage) {
  sim::ChipConfig config;
  // Sent by the chip as it comes out of reset; left queued it would spoil
  // the first enable attempt of every restart.
  config.garbageAfterReset = {0x00, 0x13, 0x37};
  makeTree(config);
  resetConsole();
  {
    CapturedOutput construction;
    ChipProgrammer programmer(chip_->slavePath().c_str(), kSysfsLine, roots(), {}, nullptr);
    construction.finish();
    EXPECT_EQ(construction.err(), "");
    ASSERT_TRUE(programmer.interfaceEnabled());
    EXPECT_TRUE(programmer.hasResetLine());
    EXPECT_EQ(tree_->exportWrites(), "22");
    EXPECT_EQ(readText(tree_->linePath("/direction")), "high");
    EXPECT_EQ(record().resets, 1);
    EXPECT_EQ(record().framesByCommand[command::kEnableInterfaceCode], 1);

    resetStatusLineLength();
    CapturedOutput restart;
    EXPECT_TRUE(programmer.restartChip());
    restart.finish();
    EXPECT_TRUE(programmer.interfaceEnabled());
    EXPECT_EQ(restart.out(), ExpectedConsole()
                                 .shows(kAtStart, "Restarting chip ")
                                 .shows(kAtStart, "Enabling interface ")
                                 .out);
    EXPECT_EQ(restart.err(), "");
    EXPECT_EQ(record().resets, 2);
    EXPECT_EQ(record().framesByCommand[command::kEnableInterfaceCode], 2);
    EXPECT_TRUE(record().misuse.empty()) << record().misuse.front();
  }
  // Given back because this object exported it; the level stays low.
  EXPECT_EQ(tree_->unexportWrites(), "22");
  chip_->withModel([](sim::ChipModel& m) { EXPECT_FALSE(m.inReset()); });
}

// A run that has no tty must not take the reset line at all: driven high with
// nothing to follow, the line would leave the chip held in reset.
TEST_F(ProgrammerResetLine, WithoutItsTtyTheLineIsNotTouched) {
  makeTree({});
  const std::string regularFile = root_ + "/regular-file";
  close(open(regularFile.c_str(), O_RDWR | O_CREAT, 0600));
  struct BadTty {
    const char* name;
    std::string path;
    std::string message;
  };
  const std::vector<BadTty> cases = {
      {"missing", "/nonexistent/uartflash-tty",
       "openTTY: An error occurred while opening tty /nonexistent/uartflash-tty: No such file or "
       "directory\n"},
      {"directory", root_, root_ + " is not a tty: a directory\n"},
      {"regular file", regularFile, regularFile + " is not a tty: a regular file\n"},
  };
  for (const BadTty& c : cases) {
    resetConsole();
    {
      CapturedOutput construction;
      ChipProgrammer programmer(c.path.c_str(), kSysfsLine, roots(), {}, nullptr);
      construction.finish();
      EXPECT_FALSE(programmer.interfaceEnabled()) << c.name;
      EXPECT_FALSE(programmer.hasResetLine()) << c.name;
      EXPECT_EQ(construction.out(), testing_support::wipe()) << c.name;
      EXPECT_EQ(construction.err(), testing_support::wipe() + c.message) << c.name;
      EXPECT_FALSE(programmer.restartChip()) << c.name;
    }
    EXPECT_EQ(tree_->exportWrites(), "") << c.name;
    EXPECT_EQ(tree_->unexportWrites(), "") << c.name;
    EXPECT_EQ(record().resets, 0) << c.name;
    chip_->withModel([&c](sim::ChipModel& m) { EXPECT_FALSE(m.inReset()) << c.name; });
  }
}

// The descriptors of this process that are open on `path`.
int openCount(const std::string& path) {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) {
    char link[512];
    const std::string name = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(name.c_str(), link, sizeof link - 1);
    if (n > 0 && std::string(link, static_cast<size_t>(n)) == path)
      ++count;
  }
  closedir(dir);
  return count;
}

TEST_F(ProgrammerResetLine, DestructionClosesTheValueFileThenUnexportsThenClosesTheTty) {
  makeTree({}, false);
  // Unexport is a FIFO kept full: the destructor's write of the number blocks
  // there until the test has looked at which descriptors are still open.
  const std::string unexportPath = tree_->path("unexport");
  ASSERT_EQ(mkfifo(unexportPath.c_str(), 0600), 0);
  const int unexportFd = open(unexportPath.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(unexportFd, 0);
  fcntl(unexportFd, F_SETPIPE_SZ, 4096);
  const std::string filler(4096, 'x');
  while (write(unexportFd, filler.data(), filler.size()) > 0) {
  }
  while (write(unexportFd, "x", 1) > 0) {
  }

  auto programmer = [&] {
    CapturedOutput quiet;
    return std::make_unique<ChipProgrammer>(chip_->slavePath().c_str(), kSysfsLine, roots(),
                                            ProgrammerSettings{}, nullptr);
  }();
  ASSERT_TRUE(programmer->interfaceEnabled());
  const std::string ttyPath = chip_->slavePath();
  const std::string valuePath = tree_->linePath("/value");
  // The chip's side holds one descriptor on the value file as well, and none
  // on the tty: only its master.
  ASSERT_EQ(openCount(ttyPath), 1);
  ASSERT_EQ(openCount(valuePath), 2);

  int ttyWhileUnexporting = -1, valueWhileUnexporting = -1;
  std::string unexported;
  const auto takeWrites = [&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(unexportFd, buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != 'x')
          unexported += buf[i];
      }
    }
  };
  std::thread observer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (openCount(unexportPath) < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ttyWhileUnexporting = openCount(ttyPath);
    valueWhileUnexporting = openCount(valuePath);
    takeWrites();
  });
  programmer.reset();
  observer.join();

  EXPECT_EQ(valueWhileUnexporting, 1) << "value file still open while unexporting";
  EXPECT_EQ(ttyWhileUnexporting, 1) << "tty closed before the line was unexported";
  EXPECT_EQ(openCount(ttyPath), 0);
  EXPECT_EQ(openCount(valuePath), 1);
  takeWrites();
  EXPECT_EQ(unexported, "22");
  close(unexportFd);
}

// The tty's receive trigger, lowered for the run, is put back however the run
// ends; with the port's settings kept it is never written. Each case runs in
// a child of its own: the cancel and lost-line flags are process-wide.
TEST_F(ProgrammerResetLine, TheReceiveTriggerComesBackOnEveryWayOut) {
  struct WayOut {
    const char* name;
    std::vector<sim::Fault> faults;
    bool cancel;
    bool keepPortLatency;
  };
  const std::vector<WayOut> ways = {
      {"success", {}, false, false},
      {"failed erase", {{command::kEraseSectorCode, 1, 1, sim::FaultKind::NoAnswer}}, false, false},
      {"lost line", {{command::kEraseSectorCode, 1, 1, sim::FaultKind::HangUp}}, false, false},
      {"cancelled", {}, true, false},
      {"port kept", {}, false, true},
  };
  for (const WayOut& way : ways) {
    EXPECT_EQ(programmer_test::runInChild([&] {
                programmer_test::ChildChecks checks;
                // A tree of the child's own: the last child's stays behind.
                root_ = dir_.path() + "/" + std::to_string(&way - ways.data());
                std::filesystem::create_directories(root_);
                sim::ChipConfig config;
                config.faults = way.faults;
                makeTree(config);
                struct stat tty {};
                stat(chip_->slavePath().c_str(), &tty);
                const std::string portDir = root_ + "/dev/char/" +
                                            std::to_string(major(tty.st_rdev)) + ":" +
                                            std::to_string(minor(tty.st_rdev));
                std::filesystem::create_directories(portDir);
                const std::string trigger = portDir + "/rx_trig_bytes";
                testing_support::writeText(trigger, "8\n");
                {
                  CapturedOutput quiet;
                  ChipProgrammer programmer(chip_->slavePath().c_str(), kSysfsLine,
                                            {.sys = root_.c_str(), .gpio = root_.c_str()},
                                            {.keepPortLatency = way.keepPortLatency}, nullptr);
                  checks.expect(programmer.interfaceEnabled(), "the interface is not enabled");
                  checks.expect(readText(trigger) == (way.keepPortLatency ? "8\n" : "4\n"),
                                "during the run: " + readText(trigger));
                  if (way.cancel)
                    handleCancelSignal(SIGINT);
                  const bool erased = programmer.eraseSector(0);
                  checks.expect(erased == (way.faults.empty() && !way.cancel),
                                "the erase did not end as the case says");
                }
                checks.expect(readText(trigger) == "8\n", "after the run: " + readText(trigger));
                checks.expect(!HasFailure(), "the setup failed");
                return checks.result();
              }),
              0)
        << way.name;
  }
}

}  // namespace
