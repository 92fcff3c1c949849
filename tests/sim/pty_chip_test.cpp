/*
 * Runs the simulated chip behind a real terminal device and talks to it in real time, as a tool on
 * the other end of the line would. The fixture creates the chip on a pseudo-terminal, opens the
 * slave side raw and exchanges frames through it; one test turns this round and hands the chip a
 * tty to serve. Resets come by direct call or through a FIFO. Because the answers arrive on the
 * machine's own clock, the tests wait with deadlines, and they look into the model only through
 * withModel.
 */
#include "sim/transport/pty_chip.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "support/raw_tty.h"
#include "support/temp_dir.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Generous: the answers come within microseconds on an idle machine, but a
// loaded test run must not fail on them.
constexpr int kAnswerWaitMs = 3000;
// Added to a fault's delay when a test expects silence. Such a wait runs its full length even when
// the test passes, so it is much shorter than the wait for an answer.
constexpr int kSilenceWaitMs = 300;

const Bytes kEnable{0xAC, 0x53, 0xAA, 0x55};
const Bytes kState{0x7F, 0xFE, 0x00, 0x00};

// Up to `count` bytes, or fewer if the time runs out first.
Bytes readBytes(int fd, size_t count, int timeoutMs) {
  Bytes bytes;
  // Fixed once, so that bytes trickling in cannot stretch the total wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (bytes.size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which alone ends the loop
    // early.
    if (poll(&p, 1, static_cast<int>(left)) <= 0)
      continue;
    uint8_t b = 0;
    // Reads a single byte at a time, so nothing past the requested count is taken and later bytes
    // stay for the next call.
    if (read(fd, &b, 1) == 1)
      bytes.push_back(b);
  }
  return bytes;
}

class PtyChipTest : public testing::Test {
 protected:
  // Must come before exchange() or record(), which use the chip and descriptor set here. It
  // returns void because ASSERT_GE needs that.
  void start(ChipConfig config = {}) {
    chip_ = std::make_unique<PtyChip>(std::move(config));
    fd_ = testing_support::openRawTTY(chip_->slavePath());
    ASSERT_GE(fd_, 0) << chip_->slavePath();
  }
  // Runs after a failed assertion too, and after the test that never calls start(), so the
  // descriptor may still be -1. The chip outlives this close, as it goes with the fixture.
  void TearDown() override {
    if (fd_ >= 0)
      close(fd_);
  }
  Bytes exchange(const Bytes& frame, size_t answerSize = 4) {
    EXPECT_EQ(write(fd_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    return readBytes(fd_, answerSize, kAnswerWaitMs);
  }
  // Copies the record inside the callback, so a test holds a snapshot and no reference into the
  // model.
  Record record() {
    Record r;
    chip_->withModel([&](ChipModel& m) { r = m.record(); });
    return r;
  }

  std::unique_ptr<PtyChip> chip_;
  int fd_ = -1;
};

TEST_F(PtyChipTest, EchoesTheEnableFrameThroughTheTerminal) {
  start();
  EXPECT_EQ(exchange(kEnable), kEnable);
  // Bytes that a cooked line would translate (CR, XON, ^C) pass unchanged.
  const Bytes sram{0x04, 0x00, 0x0D, 0x11};
  EXPECT_EQ(exchange(sram), sram);
  // LF and XOFF are covered here, next to the ^C.
  EXPECT_EQ(exchange({0x80, 0x03, 0x0A, 0x13}), (Bytes{0x80, 0x03, 0x0A, 0x13}));
  // Twelve bytes in three writes must count as three frames, with none lost or split.
  EXPECT_EQ(record().frames.size(), 3u);
}

// A pseudo-terminal stands in for the board's UART: the chip serves the
// slave as its tty device, the test is the far end of the line.
TEST_F(PtyChipTest, ServesAGivenTtyRawAt115200) {
  const int lineEnd = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(lineEnd, 0);
  ASSERT_EQ(grantpt(lineEnd), 0);
  ASSERT_EQ(unlockpt(lineEnd), 0);
  const std::string device = ptsname(lineEnd);
  {
    PtyChip chip({}, device);
    EXPECT_EQ(chip.slavePath(), device);
    // Terminal settings belong to the device and not to a descriptor, so a second open sees what
    // the chip has set.
    const int probe = open(device.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(probe, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(probe, &t), 0);
    close(probe);
    EXPECT_EQ(cfgetispeed(&t), B115200);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);

    const Bytes sram{0x04, 0x00, 0x0D, 0x11};
    for (const Bytes& frame : {kEnable, sram}) {
      ASSERT_EQ(write(lineEnd, frame.data(), frame.size()), 4);
      EXPECT_EQ(readBytes(lineEnd, 4, kAnswerWaitMs), frame);
    }
  }
  // The inner block has already destroyed the chip, so it does not see its line's far end close.
  close(lineEnd);
  EXPECT_THROW(PtyChip({}, "/dev/no-such-tty"), std::system_error);
}

TEST_F(PtyChipTest, KeepsServingWhenTheToolReopensItsSide) {
  start();
  EXPECT_EQ(exchange(kEnable), kEnable);
  // On Linux, reads of a pseudo-terminal's master fail with EIO once no one has the slave open,
  // and the chip has to get past that. The poll below is answered without a new enable, so the
  // chip's state has survived as well.
  close(fd_);
  fd_ = testing_support::openRawTTY(chip_->slavePath());
  ASSERT_GE(fd_, 0);
  EXPECT_EQ(exchange(kState), kState);
}

TEST_F(PtyChipTest, ResetLineRestartsTheChip) {
  start({.garbageAfterReset = {0x00, 0xF8}});
  EXPECT_EQ(exchange(kEnable), kEnable);
  // A reset is a pair of levels, 1 to hold the chip and 0 to let it go, and the record counts the
  // pair as one.
  chip_->setResetLevel(1);
  chip_->setResetLevel(0);
  EXPECT_EQ(readBytes(fd_, 2, kAnswerWaitMs), (Bytes{0x00, 0xF8}));
  // Disabled again: the state poll is ignored, only the enable is answered.
  Bytes both = kState;
  both.insert(both.end(), kEnable.begin(), kEnable.end());
  // Eight bytes go out and four come back. The ignored poll is the one misuse counted below.
  EXPECT_EQ(exchange(both), kEnable);
  const Record r = record();
  EXPECT_EQ(r.resets, 1);
  EXPECT_EQ(r.misuse.size(), 1u);
}

TEST_F(PtyChipTest, ResetLevelsComeThroughAFifo) {
  start({.garbageAfterReset = {0xE5}});
  testing_support::TempDir dir("ptychip");
  ASSERT_TRUE(dir.ok());
  const std::string fifo = dir.file("value");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(chip_->watchResetFifo(fifo));
  // A path that cannot be watched is refused, and the FIFO already being watched goes on working,
  // as the levels below show.
  EXPECT_FALSE(chip_->watchResetFifo(dir.file("missing")));

  // Written as the GPIO line writes its value file, one open per level.
  for (const char* level : {"1\n", "0\n"}) {
    // A non-blocking open for writing fails with ENXIO when a FIFO has no reader, so this also
    // shows that the chip has its end open by now.
    const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(w, 0);
    EXPECT_EQ(write(w, level, 2), 2);
    close(w);
  }
  // Waiting for the byte that follows a reset makes sure that both levels have been handled before
  // the record is read.
  EXPECT_EQ(readBytes(fd_, 1, kAnswerWaitMs), (Bytes{0xE5}));
  EXPECT_EQ(record().resets, 1);
  EXPECT_EQ(exchange(kEnable), kEnable);
}

TEST_F(PtyChipTest, LateAnswerArrivesAfterItsDelay) {
  constexpr uint32_t kLateMs = 300;
  start({.faults = {{.command = 0x7F, .kind = FaultKind::Late, .lateMs = kLateMs}}});
  EXPECT_EQ(exchange(kEnable), kEnable);
  const auto sent = Clock::now();
  ASSERT_EQ(write(fd_, kState.data(), kState.size()), 4);
  // Half the delay, 150 ms, must pass in silence.
  const Bytes early = readBytes(fd_, 4, kLateMs / 2);
  EXPECT_TRUE(early.empty());
  Bytes answer = early;
  const Bytes rest = readBytes(fd_, 4 - early.size(), kLateMs + kAnswerWaitMs);
  answer.insert(answer.end(), rest.begin(), rest.end());
  const auto elapsed = Clock::now() - sent;
  EXPECT_EQ(answer, kState);
  // Only the lower bound is checked, counted from before the write; a loaded machine may deliver
  // later.
  EXPECT_GE(elapsed, std::chrono::milliseconds(kLateMs));
}

TEST_F(PtyChipTest, ResetDropsAnswersStillWaiting) {
  start({.garbageAfterReset = {0x77},
         .faults = {{.command = 0x7F, .kind = FaultKind::Late, .lateMs = 100}}});
  EXPECT_EQ(exchange(kEnable), kEnable);
  ASSERT_EQ(write(fd_, kState.data(), kState.size()), 4);
  // Wait until the frame is in, so that the reset surely comes after it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
  // The two frames are the enable and the poll. A reset that overtook the poll would leave no
  // answer to drop, and the test would prove nothing.
  while (record().frames.size() < 2 && Clock::now() < deadline)
    usleep(1000);
  chip_->setResetLevel(1);
  chip_->setResetLevel(0);
  // Asks for five bytes, the one after the reset and the four of the late answer, and waits 400
  // ms, well past the 100 ms delay, so an answer that had been kept would show up.
  EXPECT_EQ(readBytes(fd_, 5, 100 + kSilenceWaitMs), (Bytes{0x77}));
}

}  // namespace
}  // namespace sim
