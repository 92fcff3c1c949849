// The files a run writes as root, and the tty it opens, under a hostile or
// careless user: links planted at the result and image names or at the
// names their new files might take, result paths that cannot be written,
// file size limits, refused command lines, devices that are no tty, a reader
// that opens the tty while the run flashes, and a tty left in exclusive mode.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/tool_run.h"

namespace e2e {
namespace {

constexpr uid_t kOtherUser = 65534;  // nobody
constexpr mode_t kStickyDirectory = 01777;
const std::string kNothingDone = "; nothing was done\n";

class HostilePathsTest : public E2eTest {
 protected:
  // A world-writable sticky directory, as /tmp is, with a file of root's
  // that a link of another user there points at.
  void SetUp() override {
    E2eTest::SetUp();
    shared_ = path("shared");
    ASSERT_EQ(mkdir(shared_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared_.c_str(), kStickyDirectory), 0);
    victim_ = path("important.conf");
    ASSERT_TRUE(testing_support::writeText(victim_, "keep me\n"));
  }

  void plantLink(const std::string& at, const std::string& target) const {
    ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
    // Only root may give a link away; the tests of this suite run as root.
    lchown(at.c_str(), kOtherUser, kOtherUser);
  }

  static bool isRegularFile(const std::string& name) {
    struct stat info {};
    return lstat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  }

  static bool exists(const std::string& name) {
    struct stat info {};
    return lstat(name.c_str(), &info) == 0;
  }

  // The result's text, or "" when there is none.
  static std::string resultText(const std::string& name) {
    return exists(name) ? testing_support::readText(name) : "";
  }

  std::string shared_;
  std::string victim_;
};

// Links planted by another user in a sticky directory at the result and at
// the image path: each replaced by the tool's file, the target unchanged.
TEST_F(HostilePathsTest, LinksAtTheResultAndImageNamesAreReplacedNotFollowed) {
  std::vector<uint8_t> image;
  const std::string hex = makeHex(Converter::SrecCat, {{0, 5000}}, image);
  const std::string result = shared_ + "/result.json";
  const std::string saved = shared_ + "/fw.bin";
  plantLink(result, victim_);
  plantLink(saved, victim_);
  const SandboxRun r = run(withChipTimes({"--expect-bin", writeImage(image)}), hex,
                           {"--result", result, "--save-image", saved});
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
  expectCleanFlash(r);
  EXPECT_EQ(testing_support::readText(victim_), "keep me\n");
  EXPECT_TRUE(isRegularFile(result));
  EXPECT_TRUE(isRegularFile(saved));
  EXPECT_TRUE(resultText(result).starts_with("{\"outcome\":\"flashed\"")) << resultText(result);
  EXPECT_EQ(testing_support::readBytes(saved), image);
}

// Links at the names an earlier tool gave its temporary files (the target's
// name with the process id or a fixed ending): the run passes, through none
// of them.
TEST_F(HostilePathsTest, LinksAtGuessedTemporaryNamesDoNotStopTheRun) {
  std::vector<uint8_t> image;
  const std::string hex = makeHex(Converter::SrecCat, {{0, 2000}}, image);
  const std::string result = shared_ + "/result.json";
  const std::string saved = shared_ + "/fw.bin";
  // The next process ids of this namespace, and the fixed guesses.
  const std::string lastPidText = testing_support::readText("/proc/sys/kernel/ns_last_pid");
  const int lastPid = lastPidText.empty() ? static_cast<int>(getpid()) : std::stoi(lastPidText);
  for (const std::string& name : {result, saved}) {
    for (int pid = lastPid + 1; pid <= lastPid + 500; ++pid)
      plantLink(name + "." + std::to_string(pid) + ".tmp", victim_);
    plantLink(name + ".tmp", victim_);
    plantLink(name + ".XXXXXX", victim_);
  }
  const testing_support::ToolRun r = testing_support::runTool(
      {UARTFLASH_BINARY, "--check", "--save-image", saved, "--result", result, hex});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing_support::readText(victim_), "keep me\n");
  EXPECT_TRUE(resultText(result).starts_with("{\"outcome\":\"checked\"")) << resultText(result);
  EXPECT_EQ(testing_support::readBytes(saved), image);
  EXPECT_TRUE(exists(result + ".tmp"));
}

struct UnwritableResult {
  const char* name;
  std::string result;  // under the scratch folder
  const char* reason;
  bool makeDirectory;  // a directory stands at the name
};

// A result that cannot be written is found before the reset line is
// touched: the run is refused with the reason, the chip sees nothing.
TEST_F(HostilePathsTest, ResultPathsThatCannotBeWrittenRefuseTheRunAtItsStart) {
  std::vector<uint8_t> image;
  const std::string hex = makeHex(Converter::SrecCat, {{0, 2000}}, image);
  testing_support::writeText(path("a-file"), "x");
  const std::vector<UnwritableResult> cases = {
      {"missing directory", "no-such-dir/result.json", "No such file or directory", false},
      {"a directory at the name", "result.json", "Is a directory", true},
      {"a file as its directory", "a-file/result.json", "Not a directory", false},
  };
  for (const UnwritableResult& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string result = path(c.result);
    if (c.makeDirectory) {
      ASSERT_EQ(mkdir(result.c_str(), 0755), 0);
    }
    const SandboxRun r = run(withChipTimes({}), hex, {"--result", result});
    SKIP_WITHOUT_SANDBOX(r);
    ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
    EXPECT_EQ(r.status, 1) << E2E_RUN_TRACE(r);
    EXPECT_TRUE(
        r.err.ends_with(result + ": the result cannot be written: " + c.reason + kNothingDone))
        << r.err;
    EXPECT_TRUE(hasOnlyWipes(r.out)) << r.out;
    EXPECT_EQ(r.value("frames"), "0");
    EXPECT_EQ(r.value("resets"), "0");
    EXPECT_EQ(r.value("export"), "");
    EXPECT_EQ(r.value("chip_in_reset"), "0");
  }
}

// `ulimit -f 0`: the result's file is refused at the start, and an image to
// save before the flash fails with its name and the reason; no SIGXFSZ, no
// frame to the chip.
TEST_F(HostilePathsTest, AFileSizeLimitIsAMessageNotASignal) {
  std::vector<uint8_t> image;
  const std::string hex = makeHex(Converter::SrecCat, {{0, 2000}}, image);
  const std::string limited = path("limited-tool");
  testing_support::writeText(
      limited, "#!/bin/sh\nulimit -f 0\nexec '" + std::string(UARTFLASH_BINARY) + "' \"$@\"\n",
      true);
  struct Limited {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Limited> cases = {
      {"result",
       {"--result", path("result.json")},
       path("result.json") + ": the result cannot be written: File too large" + kNothingDone},
      {"image",
       {"--save-image", path("fw.bin")},
       "Failed to write " + path("fw.bin") + ": File too large\n"},
  };
  for (const Limited& c : cases) {
    SCOPED_TRACE(c.name);
    const SandboxRun r = run(withChipTimes({"--tool", limited}), hex, c.args);
    SKIP_WITHOUT_SANDBOX(r);
    ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
    EXPECT_EQ(r.status, 1) << E2E_RUN_TRACE(r);
    EXPECT_TRUE(r.err.ends_with(c.message)) << r.err;
    EXPECT_EQ(r.value("frames"), "0");
    EXPECT_EQ(r.value("resets"), "0");
    EXPECT_FALSE(exists(path("result.json")));
    EXPECT_FALSE(exists(path("fw.bin")));
  }
}

// The result's name turns into a directory while the chip is flashed: the
// flash stands, and the message says that only the result is missing.
TEST_F(HostilePathsTest, AFinalWriteThatFailsAfterAGoodFlashSaysTheChipIsFine) {
  std::vector<uint8_t> image;
  const std::string hex = makeHex(Converter::SrecCat, {{0, 20000}}, image);
  const std::string result = path("out/result.json");
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  std::atomic<bool> stop = false;
  std::atomic<bool> blocked = false;
  // Once the run's new file is there, the run has passed its start.
  std::thread blocker([&] {
    while (!stop) {
      for (const auto& entry : std::filesystem::directory_iterator(path("out"))) {
        if (entry.path().filename().string().starts_with("result.json.")) {
          blocked = mkdir(result.c_str(), 0755) == 0 &&
                    testing_support::writeText(result + "/inside", "x");
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const SandboxRun r =
      run(withChipTimes({"--erase-busy-us=20000", "--expect-bin", writeImage(image)}), hex,
          {"--result", result});
  stop = true;
  blocker.join();
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(r.status, 1) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.value("flash_matches"), "1");
  EXPECT_EQ(r.value("crc_passed"), "1");
  EXPECT_EQ(r.value("resets"), "1");
  EXPECT_TRUE(r.err.ends_with(result +
                              ": the result cannot be written: Is a directory; the chip holds the "
                              "firmware and passed its check, only the result is missing\n"))
      << r.err;
  // Nothing of the run is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path("out")))
    ++entries;
  EXPECT_EQ(entries, 1);
}

// A refused command line that names a result file replaces an earlier
// "flashed" there by "refused"; the HEX file and the image are never taken
// for it.
TEST_F(HostilePathsTest, ARefusedCommandLineLeavesARefusedResult) {
  const std::string result = path("result.json");
  const std::string earlier = "{\"outcome\":\"flashed\"}\n";
  const std::string refused =
      "{\"outcome\":\"refused\",\"flash_may_have_changed\":false,\"hex_file\":null,"
      "\"image_checksum\":null,\"tty\":null,\"sectors_erased\":0,\"sectors_programmed\":0,"
      "\"sectors_skipped\":0,\"retries\":{\"pass\":0,\"sector\":0,\"restart\":0},"
      "\"duration_ms\":0,\"chip_answered\":false,\"crc_checks_failed\":0}\n";
  const std::string hex = path("fw.hex");
  testing_support::writeText(hex, ":00000001FF\n");
  struct Refusal {
    const char* name;
    std::vector<std::string> args;
    std::string resultAfter;
  };
  const std::vector<Refusal> cases = {
      {"an unknown option", {"--dry-run", "--result", result, hex, "/dev/ttyS0"}, refused},
      {"a missing tty", {hex, "--result", result}, refused},
      {"--verify --restart", {"--verify", "--restart", "--result", result, "/dev/ttyS0"}, refused},
      {"the HEX file as the result", {"--dry-run", "--result", hex, hex, "/dev/ttyS0"}, ""},
      {"the image as the result",
       {"--check", "--save-image", result, "--result", result, hex},
       earlier},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing_support::writeText(result, earlier));
    std::vector<std::string> argv = {UARTFLASH_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const testing_support::ToolRun r = testing_support::runTool(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Usage "), std::string::npos) << r.err;
    if (!c.resultAfter.empty()) {
      EXPECT_EQ(resultText(result), c.resultAfter);
    }
    EXPECT_EQ(testing_support::readText(hex), ":00000001FF\n");
  }
  EXPECT_NE(
      testing_support::runTool(
          {UARTFLASH_BINARY, "--check", "--save-image", result, "--result", result, hex})
          .err.find("--save-image and --result name the same file: the result would replace the "
                    "image"),
      std::string::npos);
}

// Character devices that no tty driver serves, made in the test's folder:
// refused by what they are, and never opened (inotify sees no open). Only
// harmless devices: a check that failed would open them.
TEST_F(HostilePathsTest, ACharacterDeviceThatIsNoTtyIsRefusedUnopened) {
  std::vector<uint8_t> image;
  const std::string hex = makeHex(Converter::SrecCat, {{0, 2000}}, image);
  for (const dev_t device : {makedev(1, 3), makedev(1, 7)}) {
    const std::string number = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    SCOPED_TRACE(number);
    const std::string node = path("device-" + number);
    if (mknod(node.c_str(), S_IFCHR | 0666, device) != 0)
      GTEST_SKIP() << "mknod is refused here";
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, node.c_str(), IN_OPEN), 0);
    const SandboxRun r = run(withChipTimes({"--tool", toolOnTty(node)}), hex);
    char events[4096];
    const ssize_t opened = read(watch, events, sizeof events);
    close(watch);
    SKIP_WITHOUT_SANDBOX(r);
    ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
    EXPECT_EQ(r.status, 1) << E2E_RUN_TRACE(r);
    EXPECT_TRUE(r.err.ends_with(node + " is not a tty: character device " + number + "\n"))
        << r.err;
    EXPECT_EQ(opened, -1) << "the device was opened";
    EXPECT_EQ(r.value("frames"), "0");
    EXPECT_EQ(r.value("resets"), "0");
    EXPECT_EQ(r.value("export"), "");
  }
}

// A reader that opens the tty once the run has it (root gets past the
// exclusive mode): named as soon as an answer goes missing, and the run
// stops before its next erase.
TEST_F(HostilePathsTest, AReaderThatComesDuringTheFlashIsNamedAndStopsIt) {
  std::vector<uint8_t> image;
  const std::string hex = makeHex(Converter::SrecCat, {{0, 40000}}, image);
  const std::string tty = path("tty");
  const SandboxRun r = run(withChipTimes({"--tty-link", tty, "--late-reader", "frame=erase:3"}),
                           hex, {"--result", path("result.json")});
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.status, 1) << E2E_RUN_TRACE(r);
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex(tty + ": in use by another process \\([0-9]+ tty-reader\\)\n")))
      << r.err;
  EXPECT_NE(r.err.find("\nAnother process opened the tty and took the chip's answers. The flash "
                       "may have changed ("),
            std::string::npos)
      << r.err;
  // The third erase brought the reader; at most one more went out.
  EXPECT_LE(r.number("erase_commands"), 4) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.value("resets"), "1");
  EXPECT_EQ(r.value("chip_in_reset"), "0");
  EXPECT_EQ(r.value("tty_holders_after_exit"), "0");
  EXPECT_TRUE(resultText(path("result.json")).starts_with("{\"outcome\":\"failed\""));
}

// A pseudo-terminal left in exclusive mode with no one holding it: the
// message says so and how to clear it, and the mode is left as found.
TEST_F(HostilePathsTest, AStaleExclusiveModeIsToldApartFromAHolder) {
  std::vector<uint8_t> image;
  const std::string hex = makeHex(Converter::SrecCat, {{0, 2000}}, image);
  const std::string tty = path("tty");
  const SandboxRun r = run(withChipTimes({"--tty-link", tty, "--stale-exclusive"}), hex);
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.status, 1) << E2E_RUN_TRACE(r);
  EXPECT_TRUE(r.err.ends_with(
      tty +
      ": in exclusive mode (TIOCEXCL), yet no process has it open: a run killed by SIGKILL can "
      "leave a pseudo-terminal so. Restart the program that serves it (for a pseudo-terminal, the "
      "one holding its other end), or clear the mode with the TIOCNXCL ioctl\n"))
      << r.err;
  EXPECT_EQ(r.value("frames"), "0");
  EXPECT_EQ(r.value("resets"), "0");
  EXPECT_EQ(r.value("tty_exclusive_after"), "1");
}

}  // namespace
}  // namespace e2e
