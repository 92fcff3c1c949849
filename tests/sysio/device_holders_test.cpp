#include "sysio/device_holders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using testing_support::TempDir;

// A stand-in for /proc: numbered process directories with descriptor links
// and command names.
class FakeProc {
 public:
  FakeProc() { EXPECT_TRUE(root_.ok()); }

  void process(const std::string& pid, const std::string& name,
               const std::vector<std::string>& openFiles) {
    const std::string dir = root_.file(pid);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/fd").c_str(), 0755), 0);
    testing_support::writeText(dir + "/comm", name + "\n");
    for (size_t fd = 0; fd < openFiles.size(); ++fd)
      ASSERT_EQ(symlink(openFiles[fd].c_str(), (dir + "/fd/" + std::to_string(fd)).c_str()), 0);
  }

  std::vector<std::string> holders(const char* device, size_t maxEntries = kMaxProcEntries) {
    std::vector<std::string> found;
    for (const DeviceHolder& h : findDeviceHolders(device, root_.path().c_str(), maxEntries))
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

// Each entry read counts, in /proc and in the descriptor directories: a
// holder costs at least two (its process entry and its descriptor), so a
// budget of 20 can find at most 10 of 30.
TEST(DeviceHolders, ReadsNoMoreThanItsBudgetOfEntries) {
  FakeProc proc;
  for (int pid = 100; pid < 130; ++pid)
    proc.process(std::to_string(pid), "holder", {"/dev/null"});
  EXPECT_EQ(proc.holders("/dev/null").size(), 30u);
  EXPECT_LE(proc.holders("/dev/null", 20).size(), 10u);
  EXPECT_EQ(proc.holders("/dev/null", 0).size(), 0u);
}

}  // namespace
