// The standalone program, run as a script would run it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/raw_tty.h"
#include "support/temp_dir.h"

// Declared outside the unnamed namespace: inside it the name would have internal linkage and not
// mean the C library's variable.
extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// An upper limit, not a delay: the waiting loops return as soon as they have what they want.
constexpr int kWaitMs = 5000;
// For an answer that must not come.
constexpr int kSilenceMs = 300;

// Everything the descriptor delivers until `stop` is in it or the time runs out.
std::string readUntil(int fd, const std::string& stop, int timeoutMs) {
  std::string text;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The search covers the text so far, so a `stop` split between two reads is still found. The
  // result may run on past `stop`, and after a timeout it is whatever came, which the callers'
  // comparisons then show.
  while (text.find(stop) == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 50 ms lets the loop look at the deadline again; a timeout or an
    // interrupted poll just goes round once more.
    if (poll(&p, 1, 50) <= 0)
      continue;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // End of file or a read error: no more will come, so the rest of the time isn't waited out.
    if (n <= 0)
      break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// A started simulator with the read ends of the pipes on its stdout and stderr. They stay open
// until waitExit() closes them.
struct SimProcess {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

SimProcess spawnSim(const std::vector<std::string>& options) {
  std::vector<std::string> args = {UARTFLASH_SIM_BINARY};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change or go away before the spawn.
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child the write ends become stdout and stderr, and the read ends are closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  SimProcess run;
  EXPECT_EQ(posix_spawn(&run.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write ends: while it held them, a read after the child's death
  // would not see end of file.
  close(out[1]);
  close(err[1]);
  run.out = out[0];
  run.err = err[0];
  return run;
}

// Waits for the process to end, without a time limit, then closes the pipes. Read the output you
// need first, and call this once per process. The result is the exit status, or -1 for a process
// ended by a signal.
int waitExit(const SimProcess& run) {
  int status = 0;
  waitpid(run.pid, &status, 0);
  close(run.out);
  close(run.err);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sends one frame and collects its answer of up to four bytes. When the time runs out it returns
// the bytes it has, so an empty result means silence.
Bytes exchange(int fd, const Bytes& frame, int waitMs = kWaitMs) {
  EXPECT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  Bytes answer;
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  while (answer.size() < 4 && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    uint8_t b = 0;
    // Reading byte by byte never takes more than four, so surplus bytes stay in the tty and show
    // up in the next exchange.
    if (poll(&p, 1, 50) > 0 && read(fd, &b, 1) == 1)
      answer.push_back(b);
  }
  return answer;
}

// Fixture with a scratch directory for the link, the FIFO and the files that a simulator is told
// to use.
class UartflashSim : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    base_ = dir_.path();
  }
  testing_support::TempDir dir_{"uartflash-sim"};
  std::string base_;
};

// One session from reset to CRC check over the pty, then SIGTERM, after which the summary, the
// flash dump and the report must agree with what was sent.
TEST_F(UartflashSim, ServesUntilTerminatedThenWritesWhatItSaw) {
  const std::string link = base_ + "/tty", fifo = base_ + "/value";
  const std::string flash = base_ + "/flash.bin", report = base_ + "/report.txt";
  SimProcess run = spawnSim({"--link", link, "--reset-fifo", fifo, "--garbage-after-reset", "c0de",
                             "--crc-failures", "1", "--dump-flash", flash, "--report", report});
  // The line with the pty's path also says that the simulator is ready: the link is used right
  // after it.
  const std::string line = readUntil(run.out, "\n", kWaitMs);
  ASSERT_TRUE(line.starts_with("/dev/pts/")) << line;
  // readlink adds no terminating zero, so the buffer starts zeroed and its last byte is kept back.
  char target[64] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target) + "\n", line);

  const int tty = testing_support::openRawTTY(link);
  ASSERT_GE(tty, 0);
  // Opening a FIFO for writing with O_NONBLOCK fails when nobody reads it, so success shows that
  // the simulator has its end open.
  const int value = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(value, 0);
  // High, then low: the falling edge is what restarts the chip.
  ASSERT_EQ(write(value, "1", 1), 1);
  ASSERT_EQ(write(value, "0", 1), 1);
  close(value);
  // The bytes asked for with --garbage-after-reset. Waiting for them here keeps them out of the
  // first answer.
  EXPECT_EQ(readUntil(tty, "\xc0\xde", kWaitMs), "\xc0\xde");

  EXPECT_EQ(exchange(tty, {0xAC, 0x53, 0xAA, 0x55}), (Bytes{0xAC, 0x53, 0xAA, 0x55}));
  // Loads 0x12 at offset 7 of the buffer; the next frame programs that buffer into sector 1.
  EXPECT_EQ(exchange(tty, {0x04, 0x00, 0x07, 0x12}), (Bytes{0x04, 0x00, 0x07, 0x12}));
  EXPECT_EQ(exchange(tty, {0x20, 0x01, 0xFF, 0xFF}), (Bytes{0x20, 0x01, 0xFF, 0xFF}));
  EXPECT_EQ(exchange(tty, {0xC3, 0x00, 0x00, 0x00}), (Bytes{0xC3, 0x00, 0x00, 0x00}));
  // The fourth byte of a state answer is the status. Here it tells of the failed check that
  // --crc-failures 1 asked for.
  EXPECT_EQ(exchange(tty, {0x7F, 0xFE, 0x00, 0x00})[3], 0x04);
  close(tty);

  kill(run.pid, SIGTERM);
  // Read before waitExit(), which closes the pipe.
  const std::string summary = readUntil(run.err, "\n", kWaitMs);
  EXPECT_EQ(waitExit(run), 0);
  EXPECT_EQ(summary, "sim: 5 frames, 1 reset, 0 sectors erased, 1 programmed, CRC check failed\n");
  const std::string dump = testing_support::readText(flash);
  ASSERT_EQ(dump.size(), 131072u);
  // Sector 1 starts at 2048, so the loaded byte lies at 2055. Its neighbour was not loaded and
  // must still read as erased, 0xFF.
  EXPECT_EQ(static_cast<uint8_t>(dump[2048 + 7]), 0x12);
  EXPECT_EQ(static_cast<uint8_t>(dump[2048 + 8]), 0xFF);
  const std::string text = testing_support::readText(report);
  for (const char* line : {"frames=5\n", "frames_flash=1\n", "resets=1\n", "crc_checks=1\n",
                           "crc_failed=1\n", "misuse=0\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  struct stat st {};
  // lstat, because stat follows the link and would fail for a dangling one too.
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link to a closed pty is removed";
}

// The reset line as a board's kernel reports it: the chip is held in reset
// while the summary shows the line driven high, and restarts when it falls.
TEST_F(UartflashSim, FollowsTheResetLineInTheGpioSummary) {
  const std::string link = base_ + "/tty", summary = base_ + "/value";
  const std::string report = base_ + "/report.txt";
  // Rewritten in place, each time the same length, so that a read sees one
  // state or the other.
  auto show = [&](const char* line7) {
    // The gpio-6 line is low throughout, so a reader that took the wrong line would not hold the
    // chip in reset at the start.
    const std::string text = std::string("gpiochip0: GPIOs 0-7, parent: platform/x:\n") +
                             " gpio-6   (                    |sysfs               ) out lo \n" +
                             line7;
    // No O_TRUNC: truncating would let the simulator read an empty file between two states.
    const int fd = open(summary.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    close(fd);
  };
  // Written before the simulator starts, so that the line is high at its first look.
  show(" gpio-7   (GPIO22              |uartflash           ) out hi \n");
  SimProcess run = spawnSim({"--link", link, "--follow-gpio", "7", "--gpio-summary", summary,
                             "--garbage-after-reset", "c0de", "--report", report});
  ASSERT_TRUE(readUntil(run.out, "\n", kWaitMs).starts_with("/dev/pts/"));
  const int tty = testing_support::openRawTTY(link);
  ASSERT_GE(tty, 0);
  // Held in reset from the start: an enable frame goes unanswered.
  EXPECT_EQ(exchange(tty, {0xAC, 0x53, 0xAA, 0x55}, kSilenceMs), Bytes{});

  show(" gpio-7   (GPIO22              |uartflash           ) out lo \n");
  EXPECT_EQ(readUntil(tty, "\xc0\xde", kWaitMs), "\xc0\xde");
  EXPECT_EQ(exchange(tty, {0xAC, 0x53, 0xAA, 0x55}), (Bytes{0xAC, 0x53, 0xAA, 0x55}));
  // Released by its holder: the chip keeps running.
  show(" gpio-7   (GPIO22              )                             \n");
  EXPECT_EQ(exchange(tty, {0x7F, 0xFE, 0x00, 0x00}), (Bytes{0x7F, 0xFE, 0x00, 0x00}));
  close(tty);

  // Three frames were sent but two are counted: the enable frame that met the chip in reset is not
  // among them.
  kill(run.pid, SIGTERM);
  EXPECT_EQ(readUntil(run.err, "\n", kWaitMs),
            "sim: 2 frames, 1 reset, 0 sectors erased, 0 programmed, no CRC check, 1 misuse\n");
  EXPECT_EQ(waitExit(run), 0);
  const std::string text = testing_support::readText(report);
  // High and low make two changes. The released line shows no level, so it adds none and the last
  // level stays 0.
  for (const char* line :
       {"resets=1\n", "misuse=1\n", "summary_level_changes=2\n", "summary_last_level=0\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  // The number of reads depends on timing, so the test just rules out zero.
  EXPECT_EQ(text.find("summary_reads=0\n"), std::string::npos) << text;
}

// The flash kept on a file of its own outlives the process: a sector is
// written through by the time its erase is answered, and a SIGKILL, which
// leaves no time for anything at the end, loses nothing.
TEST_F(UartflashSim, KeepsItsFlashInTheStoreThroughAKill) {
  const std::string link = base_ + "/tty", store = base_ + "/flash.img";
  std::string before(131072, '\0');
  // 251 is prime and doesn't divide the sector size, so neighbouring sectors differ: sector 1
  // starts with 40, sector 2 with 80. A wrong sector or a shifted write would show.
  for (size_t i = 0; i < before.size(); ++i)
    before[i] = static_cast<char>(i % 251);
  ASSERT_TRUE(testing_support::writeText(store, before));
  SimProcess run = spawnSim({"--link", link, "--flash-store", store});
  ASSERT_TRUE(readUntil(run.out, "\n", kWaitMs).starts_with("/dev/pts/"));
  const int tty = testing_support::openRawTTY(link);
  ASSERT_GE(tty, 0);
  // No reset line to follow: the chip runs from the start.
  EXPECT_EQ(exchange(tty, {0xAC, 0x53, 0xAA, 0x55}), (Bytes{0xAC, 0x53, 0xAA, 0x55}));
  EXPECT_EQ(exchange(tty, {0x0B, 0x02, 0xFF, 0xFF}), (Bytes{0x0B, 0x02, 0xFF, 0xFF}));
  // Read while the simulator still runs, so this shows what had been stored by the time of the
  // answer.
  const std::string answered = testing_support::readText(store);
  kill(run.pid, SIGKILL);
  // The process must be gone before the store is read again. Its status is -1 after the kill and
  // isn't looked at.
  waitExit(run);
  close(tty);

  std::string expected = before;
  // Sector 2 covers bytes 4096 to 6143; the rest must keep its old contents.
  expected.replace(2 * 2048, 2048, std::string(2048, '\xff'));
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 128 KB strings on failure.
  EXPECT_TRUE(answered == expected) << "the erased sector is in the store once it is answered";
  EXPECT_TRUE(testing_support::readText(store) == expected);
}

TEST_F(UartflashSim, RejectsABadOptionWithTheUsage) {
  SimProcess run = spawnSim({"--fault", "erase:sometimes:1"});
  // Reads on to a word within the usage text; stopping at the error message could miss the usage
  // line checked below.
  const std::string err = readUntil(run.err, "KIND:", kWaitMs);
  EXPECT_EQ(waitExit(run), 2);
  EXPECT_TRUE(err.starts_with("uartflash-sim: --fault erase:sometimes:1: unknown kind sometimes"))
      << err;
  EXPECT_NE(err.find("Usage: uartflash-sim [--link PATH]"), std::string::npos) << err;
}

}  // namespace
