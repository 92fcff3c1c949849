#include "app/chip_connection.h"

#include <dirent.h>
#include <fcntl.h>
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

#include "programmer/chip_programmer.h"
#include "sim/transport/pty_chip.h"
#include "sim/transport/sysfs_gpio_tree.h"
#include "support/cancel_flag.h"
#include "support/chip_fixture.h"
#include "support/temp_dir.h"

namespace {

using programmer_test::ExpectedConsole;
using programmer_test::guardedOperations;
using programmer_test::kAtStart;
using testing_support::CapturedOutput;
using testing_support::readText;

// What main builds for a run on the chip: the tool's connection, the
// programmer on it, and the first restart into the programming interface.
// The run is cancelled once `cancelRequested` is set.
struct ToolChip {
  ToolChip(const char* ttyPath, const ResetLineChoice& choice, const SystemRoots& roots,
           bool keepPortLatency = false)
      : connection(console, ttyPath, choice, roots, keepPortLatency),
        run{.link = connection.tty.link(),
            .resetLine = connection.resetLine.link(),
            .clock = &systemClock(),
            .cancel = testing_support::cancelCheckOf(cancelRequested),
            .console = console},
        programmer(run) {
    programmer.restartChip();
  }
  bool cancelRequested = false;
  Console console;
  ChipConnection connection;
  RunContext run;
  ChipProgrammer programmer;
};

TEST(ChipConnection, WithoutATtyNothingIsSentOrPrinted) {
  const std::string path = "/nonexistent/uartflash-tty";
  CapturedOutput construction;
  // The reset line is never taken without the tty; its root leads nowhere
  // all the same.
  ToolChip tool(path.c_str(), ResetLineChoice{},
                SystemRoots{.gpio = "/nonexistent/uartflash-gpio"});
  construction.finish();
  ChipProgrammer& programmer = tool.programmer;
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

// A sysfs GPIO tree of our own for line 22, its value file a FIFO that the
// simulated chip reads as its reset input.
class ChipConnectionResetLine : public ::testing::Test {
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

TEST_F(ChipConnectionResetLine, ConstructionAndRestartPulseTheChipPastItsGarbage) {
  sim::ChipConfig config;
  // Sent by the chip as it comes out of reset; left queued it would spoil
  // the first enable attempt of every restart.
  config.garbageAfterReset = {0x00, 0x13, 0x37};
  makeTree(config);
  {
    CapturedOutput construction;
    ToolChip tool(chip_->slavePath().c_str(), kSysfsLine, roots());
    construction.finish();
    ChipProgrammer& programmer = tool.programmer;
    EXPECT_EQ(construction.err(), "");
    ASSERT_TRUE(programmer.interfaceEnabled());
    EXPECT_TRUE(programmer.hasResetLine());
    EXPECT_EQ(tree_->exportWrites(), "22");
    EXPECT_EQ(readText(tree_->linePath("/direction")), "high");
    EXPECT_EQ(record().resets, 1);
    EXPECT_EQ(record().framesByCommand[command::kEnableInterfaceCode], 1);

    tool.console.drawn.length = 0;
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
TEST_F(ChipConnectionResetLine, WithoutItsTtyTheLineIsNotTouched) {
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
    {
      CapturedOutput construction;
      ToolChip tool(c.path.c_str(), kSysfsLine, roots());
      construction.finish();
      ChipProgrammer& programmer = tool.programmer;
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

TEST_F(ChipConnectionResetLine, DestructionClosesTheValueFileThenUnexportsThenClosesTheTty) {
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
    return std::make_unique<ToolChip>(chip_->slavePath().c_str(), kSysfsLine, roots());
  }();
  ASSERT_TRUE(programmer->programmer.interfaceEnabled());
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
// ends; with the port's settings kept it is never written.
TEST_F(ChipConnectionResetLine, TheReceiveTriggerComesBackOnEveryWayOut) {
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
    SCOPED_TRACE(way.name);
    // A tree of each case's own.
    root_ = dir_.path() + "/" + std::to_string(&way - ways.data());
    std::filesystem::create_directories(root_);
    sim::ChipConfig config;
    config.faults = way.faults;
    makeTree(config);
    struct stat tty {};
    stat(chip_->slavePath().c_str(), &tty);
    const std::string portDir = root_ + "/dev/char/" + std::to_string(major(tty.st_rdev)) + ":" +
                                std::to_string(minor(tty.st_rdev));
    std::filesystem::create_directories(portDir);
    const std::string trigger = portDir + "/rx_trig_bytes";
    testing_support::writeText(trigger, "8\n");
    {
      CapturedOutput quiet;
      ToolChip tool(chip_->slavePath().c_str(), kSysfsLine,
                    {.sys = root_.c_str(), .gpio = root_.c_str()}, way.keepPortLatency);
      EXPECT_TRUE(tool.programmer.interfaceEnabled());
      EXPECT_EQ(readText(trigger), way.keepPortLatency ? "8\n" : "4\n") << "during the run";
      tool.cancelRequested = way.cancel;
      EXPECT_EQ(tool.programmer.eraseSector(0), way.faults.empty() && !way.cancel);
    }
    EXPECT_EQ(readText(trigger), "8\n") << "after the run";
    tree_.reset();
    chip_.reset();
  }
}

}  // namespace
