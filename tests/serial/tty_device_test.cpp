#include "serial/tty_device.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using testing_support::TempDir;

// The kernel's trees as a test makes them: /proc/tty/drivers with a serial
// driver over a minor range, the console with one minor, the pseudo-terminal
// slaves; sysfs with a USB adapter in class tty and a watchdog in class misc.
class TtyDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    std::filesystem::create_directories(dir_.file("proc/tty"));
    dir_.write("proc/tty/drivers",
               "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
               "serial               /dev/ttyS       4 64-111 serial\n"
               "pty_slave            /dev/pts      136 0-1048575 pty:slave\n");
    sysEntry("188:0", "../../../../class/tty");
    sysEntry("10:130", "../../../../class/misc");
    std::filesystem::create_directories(dir_.file("sys/dev/char/1:3"));
  }

  void sysEntry(const std::string& number, const std::string& subsystem) {
    const std::string entry = dir_.file("sys/dev/char/" + number);
    std::filesystem::create_directories(entry);
    ASSERT_EQ(symlink(subsystem.c_str(), (entry + "/subsystem").c_str()), 0);
  }

  static struct stat characterDevice(unsigned majorNumber, unsigned minorNumber) {
    struct stat st {};
    st.st_mode = S_IFCHR | 0660;
    st.st_rdev = makedev(majorNumber, minorNumber);
    return st;
  }

  SystemRoots roots() const { return {.proc = proc_.c_str(), .sys = sys_.c_str()}; }

  TempDir dir_;
  std::string proc_ = dir_.file("proc");
  std::string sys_ = dir_.file("sys");
};

TEST_F(TtyDeviceTest, DriversAndSysfsTellTtysFromOtherDevices) {
  struct Case {
    const char* name;
    unsigned majorNumber;
    unsigned minorNumber;
    const char* what;  // "" for a tty
  };
  const std::vector<Case> cases = {
      {"a UART in the serial driver's range", 4, 64, ""},
      {"its last minor", 4, 111, ""},
      {"past its range", 4, 112, "character device 4:112"},
      {"a driver of one minor", 5, 0, ""},
      {"a pseudo-terminal slave", 136, 7, ""},
      {"a USB adapter that only sysfs names", 188, 0, ""},
      {"a watchdog", 10, 130, "character device 10:130"},
      {"/dev/null, in sysfs without a subsystem", 1, 3, "character device 1:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notATty(characterDevice(c.majorNumber, c.minorNumber), roots()), c.what);
  }
}

TEST_F(TtyDeviceTest, OtherKindsOfFileSayWhatTheyAre) {
  struct stat st {};
  st.st_mode = S_IFBLK | 0660;
  st.st_rdev = makedev(8, 0);
  EXPECT_EQ(notATty(st, roots()), "block device 8:0");
  st.st_mode = S_IFREG | 0644;
  EXPECT_EQ(notATty(st, roots()), "a regular file");
  st.st_mode = S_IFDIR | 0755;
  EXPECT_EQ(notATty(st, roots()), "a directory");
  st.st_mode = S_IFIFO | 0600;
  EXPECT_EQ(notATty(st, roots()), "a FIFO");
}

// Where neither tree can be read, the device is not judged here: the checks
// on the open descriptor do it.
TEST_F(TtyDeviceTest, WithoutEitherTreeNothingIsRefusedHere) {
  const SystemRoots none{.proc = "/nonexistent/proc", .sys = "/nonexistent/sys"};
  EXPECT_EQ(notATty(characterDevice(10, 130), none), "");
  // One tree that knows the device is enough to refuse it.
  const SystemRoots sysOnly{.proc = "/nonexistent/proc", .sys = sys_.c_str()};
  EXPECT_EQ(notATty(characterDevice(10, 130), sysOnly), "character device 10:130");
}

}  // namespace
