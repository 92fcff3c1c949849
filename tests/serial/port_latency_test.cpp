#include "serial/port_latency.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "sysio/system_roots.h"

namespace {

using testing_support::readText;
using testing_support::TempDir;

// A sysfs tree of our own for /dev/null's device number: a character device
// that every test machine has, standing in for the tty.
class RxTriggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    fd_ = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    struct stat device {};
    ASSERT_EQ(fstat(fd_, &device), 0);
    const std::string portDir = dir_.path() + "/dev/char/" + std::to_string(major(device.st_rdev)) +
                                ":" + std::to_string(minor(device.st_rdev));
    std::filesystem::create_directories(portDir);
    attribute_ = portDir + "/rx_trig_bytes";
  }
  void TearDown() override { close(fd_); }

  const char* sysRoot() const { return dir_.path().c_str(); }

  TempDir dir_{"uartflash-sysfs"};
  int fd_ = -1;
  std::string attribute_;
};

struct TriggerCase {
  const char* found;  // the attribute's content before the run; nullptr: no attribute
  bool lowered;       // whether the run holds it at 4
};

TEST_F(RxTriggerTest, LoweredToFourOnlyFromAboveAndRestoredAsFound) {
  const std::vector<TriggerCase> cases = {
      {"8\n", true},    {"14\n", true}, {"16", true}, {"4\n", false},
      {"1\n", false},   {"2\n", false}, {"", false},  {"none\n", false},  // no FIFO: unreadable
      {nullptr, false},
  };
  for (const TriggerCase& c : cases) {
    SCOPED_TRACE(c.found == nullptr ? "no attribute" : c.found);
    std::filesystem::remove(attribute_);
    if (c.found != nullptr)
      testing_support::writeText(attribute_, c.found);
    const RxTrigger trigger = lowerRxTrigger(fd_, sysRoot());
    EXPECT_EQ(trigger.path.empty(), !c.lowered);
    if (c.found == nullptr) {
      EXPECT_FALSE(std::filesystem::exists(attribute_));
    } else if (c.lowered) {
      // sysfs takes a write at offset 0 whole; a plain file keeps the rest of
      // a longer old value after the number.
      EXPECT_EQ(atoi(readText(attribute_).c_str()), 4);
      restoreRxTrigger(trigger);
      EXPECT_EQ(atoi(readText(attribute_).c_str()), atoi(c.found));
    } else {
      EXPECT_EQ(readText(attribute_), c.found);
      restoreRxTrigger(trigger);
      EXPECT_EQ(readText(attribute_), c.found);
    }
  }
}

TEST_F(RxTriggerTest, AWriteTheKernelRefusesLeavesThePortAsItWas) {
  // Root writes any mode of file; a 0444 proc file refuses even root, as the
  // kernel refuses a trigger the UART cannot take.
  constexpr const char* kReadOnlyNumber = "/proc/sys/kernel/ngroups_max";
  if (geteuid() == 0) {
    if (access(kReadOnlyNumber, R_OK) != 0)
      GTEST_SKIP() << kReadOnlyNumber << " is not there to stand in for a refusing attribute";
    std::filesystem::create_symlink(kReadOnlyNumber, attribute_);
  } else {
    testing_support::writeText(attribute_, "8\n");
    chmod(attribute_.c_str(), 0444);
  }
  const std::string before = readText(attribute_);
  ASSERT_GT(atoi(before.c_str()), 4);
  const RxTrigger trigger = lowerRxTrigger(fd_, sysRoot());
  EXPECT_TRUE(trigger.path.empty());
  restoreRxTrigger(trigger);
  EXPECT_EQ(readText(attribute_), before);
}

TEST_F(RxTriggerTest, ADescriptorThatIsNoDeviceHasNoTrigger) {
  testing_support::writeText(attribute_, "8\n");
  const int file = open(attribute_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  EXPECT_TRUE(lowerRxTrigger(file, sysRoot()).path.empty());
  close(file);
  EXPECT_EQ(readText(attribute_), "8\n");
}

// The tool's whole tuning finds the trigger under the root it is handed;
// /dev/null answers no TIOCGSERIAL, so only the trigger changes.
TEST_F(RxTriggerTest, PortLatencyLowersTheTriggerUnderItsRoot) {
  testing_support::writeText(attribute_, "8\n");
  const PortLatency changed = lowerPortLatency(fd_, sysRoot());
  EXPECT_EQ(readText(attribute_), "4\n");
  EXPECT_FALSE(changed.lowLatencySet);
  restorePortLatency(fd_, changed);
  EXPECT_EQ(readText(attribute_), "8\n");
}

// A pseudo-terminal answers neither TIOCGSERIAL nor has a receive trigger:
// the whole tuning leaves it alone and has nothing to undo.
TEST(PortLatency, APseudoTerminalIsLeftAlone) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  const PortLatency changed = lowerPortLatency(slave, SystemRoots{}.sys);
  EXPECT_TRUE(changed.rxTrigger.path.empty());
  EXPECT_FALSE(changed.lowLatencySet);
  restorePortLatency(slave, changed);
  close(slave);
  close(master);
}

}  // namespace
