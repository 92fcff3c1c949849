#include "sysio/device_holders.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/syscall_faults.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TempDir;

// A stand-in for /proc: numbered process directories with descriptor links
// and command names.
class FakeProc {
 public:
  FakeProc() { EXPECT_TRUE(root_.ok()); }

  // A process directory with no descriptor directory: one that has ended.
  void ended(const std::string& pid) { ASSERT_EQ(mkdir(root_.file(pid).c_str(), 0755), 0); }

  void process(const std::string& pid, const std::string& name,
               const std::vector<std::string>& openFiles) {
    const std::string dir = root_.file(pid);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/fd").c_str(), 0755), 0);
    testing_support::writeText(dir + "/comm", name + "\n");
    for (size_t fd = 0; fd < openFiles.size(); ++fd)
      ASSERT_EQ(symlink(openFiles[fd].c_str(), (dir + "/fd/" + std::to_string(fd)).c_str()), 0);
  }

  DeviceHolders scan(const char* device, std::chrono::milliseconds limit = kHolderScanLimit) {
    return findDeviceHolders(device, root_.path().c_str(), limit);
  }

  std::vector<std::string> holders(const char* device) {
    const DeviceHolders scanned = scan(device);
    EXPECT_TRUE(scanned.complete);
    std::vector<std::string> found;
    for (const DeviceHolder& h : scanned.holders)
      found.push_back(std::to_string(h.pid) + " " + h.name);
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  TempDir root_{"uartflash-proc"};
};

// The device is matched by number, whatever name a process opened it by;
// this process and entries that are no process are passed over.
TEST(DeviceHolders, NamesEveryOtherProcessWithTheDeviceOpen) {
  FakeProc proc;
  proc.process("100", "zwave-service", {"/dev/zero", "/dev/null"});
  proc.process("200", "logger", {"/dev/zero", "/etc/hostname"});
  proc.process("300", "idle", {});
  proc.process("4000", "socat", {"/dev/./null"});
  proc.process(std::to_string(getpid()), "uartflash", {"/dev/null"});
  proc.process("self", "not-a-process", {"/dev/null"});

  EXPECT_EQ(proc.holders("/dev/null"),
            (std::vector<std::string>{"100 zwave-service", "4000 socat"}));
  EXPECT_EQ(proc.holders("/dev/zero"),
            (std::vector<std::string>{"100 zwave-service", "200 logger"}));
  EXPECT_EQ(proc.holders("/etc/hostname"), std::vector<std::string>{}) << "no character device";
  EXPECT_EQ(proc.holders("/dev/no-such-device"), std::vector<std::string>{});
}

// A busy gateway lists thousands of entries: every holder is found however
// many come before it, and a scan that runs out of time says so rather than
// passing for one that found nobody.
TEST(DeviceHolders, ReadsAllOfProcWithinItsTimeLimitOnly) {
  constexpr int kProcesses = 9000;
  constexpr int kEveryNth = 900;
  FakeProc proc;
  for (int pid = 1; pid <= kProcesses; ++pid) {
    if (pid % kEveryNth == 0)
      proc.process(std::to_string(pid), "holder", {"/etc/hostname", "/dev/null"});
    else
      proc.ended(std::to_string(pid));
  }
  EXPECT_EQ(proc.holders("/dev/null").size(), static_cast<size_t>(kProcesses / kEveryNth));

  const DeviceHolders outOfTime = proc.scan("/dev/null", std::chrono::milliseconds(0));
  EXPECT_FALSE(outOfTime.complete);
  EXPECT_TRUE(outOfTime.holders.empty());
  EXPECT_TRUE(proc.scan("/etc/hostname", std::chrono::milliseconds(0)).complete)
      << "no character device: nothing to look for";
}

// A process that ends between the open of its descriptor directory and its
// reading, where the kernel tells ENOENT, held nothing: the search is
// complete all the same. Any other failure to read a directory leaves it
// incomplete.
TEST(DeviceHolders, AProcessThatEndsWhileItsDescriptorsAreReadHeldNothing) {
  struct Row {
    int err;
    bool complete;
  };
  for (const Row row : {Row{ENOENT, true}, Row{ESRCH, true}, Row{EIO, false}}) {
    SCOPED_TRACE(row.err);
    FakeProc proc;
    proc.process("200", "ending", {"/dev/null"});
    const testing_support::ArmedFaults armed;
    // The listing of the stand-in /proc takes two reads: its entries, then
    // the end. The third read is that of the process's descriptors.
    testing_support::syscallFaults.getdents = {row.err, testing_support::kAnyFd, 2};
    const DeviceHolders scanned = proc.scan("/dev/null");
    EXPECT_EQ(scanned.complete, row.complete);
    EXPECT_TRUE(scanned.holders.empty());
  }
}

}  // namespace
