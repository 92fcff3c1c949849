/*
 * Tests the model of how fast a flashing run could be at best, and the figures measured on a live
 * pty. IdealRun is fed reset levels and frames with their answers, in order, and bound() splits
 * the least time into line, sleep, busy, timeout and countdown parts. Those tests use no clock, so
 * their sums are exact. The last test talks to a real PtyChip, where just lower and upper limits
 * can be checked.
 */
#include "sim/chip/wire_model.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim/chip/commands.h"
#include "sim/chip/options.h"
#include "sim/transport/pty_chip.h"

namespace sim {
namespace {

constexpr uint64_t kB = kUartByteNs;
constexpr uint64_t kMs = 1000000;
constexpr int kAnswerWaitMs = 3000;  // generous: only a dead chip takes this long

const Frame kEnable{kCmdEnable, 0x53, 0xAA, 0x55};
const Frame kIdle{kCmdState, 0xFE, 0x00, 0x00};
const Frame kErase0{kCmdErase, 0x00, 0xFF, 0xFF};

Frame stateAnswer(uint8_t status) {
  return {kCmdState, 0xFE, 0x00, status};
}

// An answer that carries these bytes and comes without delay.
std::vector<Output> answer(const Frame& bytes) {
  return {Output{{bytes.begin(), bytes.end()}, 0}};
}

ChipConfig wireConfig(uint32_t eraseBusyUs = 0) {
  ChipConfig config;
  config.byteTimeNs = kUartByteNs;
  config.eraseBusyUs = eraseBusyUs;
  return config;
}

// A reset pulse: the line goes high, then low, and the chip starts again on the fall.
void restart(IdealRun& run) {
  run.resetLevel(1);
  run.resetLevel(0);
}

TEST(IdealRun, AddsLineTimeSleepsAndTheBusyTimeTheLineDoesNotCover) {
  IdealRun run(wireConfig(20000));
  restart(run);
  run.frame(kEnable, answer(kEnable));
  run.frame(kIdle, answer(stateAnswer(0x00)));
  run.frame(kErase0, answer(kErase0));
  run.frame(kIdle, answer(stateAnswer(kStatusBusy)));
  run.frame(kIdle, answer(stateAnswer(0x00)));
  const LowerBound b = run.bound();
  // Five exchanges, each with four bytes out and four back.
  EXPECT_EQ(b.wireNs, 5 * 8 * kB);
  EXPECT_EQ(b.sleepNs, 15 * kMs + 5 * kMs);  // reset pulse, pause after the busy poll
  // The erase reached the chip 4 byte times after it was sent; the idle
  // answer cannot be given before 20 ms later.
  EXPECT_EQ(b.busyNs, 15 * kMs - 16 * kB);
  EXPECT_EQ(b.countdownNs, 0u);
  EXPECT_EQ(b.totalNs(), 35 * kMs + 24 * kB);
}

TEST(IdealRun, BusyTimeHiddenUnderTheLineCostsNothing) {
  IdealRun run(wireConfig(100));  // shorter than one answer on the line
  run.frame(kEnable, answer(kEnable));
  run.frame(kErase0, answer(kErase0));
  run.frame(kIdle, answer(stateAnswer(0x00)));
  // The poll arrives eight byte times after the erase: four for the erase's answer and four for
  // the poll itself. That is longer than 100 us, so the chip is idle by then.
  EXPECT_EQ(run.bound().busyNs, 0u);
  EXPECT_EQ(run.bound().totalNs(), 3 * 8 * kB);
}

TEST(IdealRun, UnansweredFramesCostTheResponseBudgetAndFailedEnablesTheirPause) {
  IdealRun run(wireConfig());
  run.frame(kEnable, {});                                                       // no answer
  run.frame(kEnable, std::vector<Output>{{{0xAC, 0x53}, 0}});                   // short
  run.frame(kEnable, std::vector<Output>{{{0xAC, 0x53, 0xAA, 0x55}, 600000}});  // too late
  run.frame(kEnable, answer(kEnable));
  const LowerBound b = run.bound();
  // The 500 ms response budget starts when a frame is sent, so the frame's own four byte times lie
  // within it. An answer that is short or 600 ms late costs as much as none. With the 100 ms pause
  // each failure takes 600 ms.
  EXPECT_EQ(b.timeoutNs, 3 * (500 * kMs - 4 * kB));
  EXPECT_EQ(b.sleepNs, 3 * 100 * kMs);
  EXPECT_EQ(b.totalNs(), 3 * 600 * kMs + 8 * kB);
}

TEST(IdealRun, CrcPollsPauseASecondUntilTheResultShows) {
  ChipConfig config = wireConfig();
  config.crcBusyUs = 100000;
  IdealRun run(config);
  const Frame crc{kCmdCrc, 0, 0, 0};
  run.frame(kEnable, answer(kEnable));
  run.frame(crc, answer(crc));
  run.frame(kIdle, answer(stateAnswer(kStatusBusy)));
  run.frame(kIdle, answer(stateAnswer(kStatusCrcPassed)));
  // One pause of a second after the busy poll. There was no restart, so no reset pulse is added.
  EXPECT_EQ(run.bound().sleepNs, 1000 * kMs);
  EXPECT_EQ(run.bound().busyNs, 0u);  // the second poll comes long after the check
}

// A run written as step names, with the countdown time that the model should find in it.
struct CountdownCase {
  const char* name;
  std::vector<const char*> steps;  // "restart", "enable", "noenable", "erase", "state"
  uint64_t countdownMs;
};

class IdealRunCountdown : public testing::TestWithParam<CountdownCase> {};

TEST_P(IdealRunCountdown, CountsTheRetryLevelThatTheFramesAfterTheRestartShow) {
  IdealRun run(wireConfig());
  // Turned into std::string so that == compares the text; two char pointers would compare
  // addresses.
  for (const std::string step : GetParam().steps) {
    if (step == "restart")
      restart(run);
    else if (step == "enable")
      run.frame(kEnable, answer(kEnable));
    else if (step == "noenable")
      run.frame(kEnable, {});
    else if (step == "erase")
      run.frame(kErase0, answer(kErase0));
    else
      run.frame(kIdle, answer(stateAnswer(0x00)));
  }
  EXPECT_EQ(run.bound().countdownNs, GetParam().countdownMs * kMs);
}

// What follows a restart tells the kind of retry. An erase right after the enable means one
// sector, 500 ms; a state poll first means the whole flash, 2000 ms. A restart with nothing after
// it counts the least, 300 ms, and so does one that follows an unanswered enable. The first
// restart of a run is no retry and costs nothing.
INSTANTIATE_TEST_SUITE_P(
    Levels, IdealRunCountdown,
    testing::Values(
        CountdownCase{"FirstRestartHasNone", {"restart", "enable", "state", "erase"}, 0},
        CountdownCase{"SectorRetry",
                      {"restart", "enable", "state", "erase", "restart", "enable", "erase"},
                      500},
        CountdownCase{"WholeFlashRetry",
                      {"restart", "enable", "state", "erase", "restart", "enable", "state"},
                      2000},
        CountdownCase{
            "RestartRetry",
            {"restart", "enable", "erase", "restart", "noenable", "restart", "enable", "erase"},
            300 + 300},  // the first retry's level never showed: its least
        CountdownCase{"UnresolvedAtTheEnd", {"restart", "enable", "erase", "restart"}, 300}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WireModelOption, SetsTheByteTimeAndTakesNoValue) {
  SimOptions options;
  std::string error;
  // Another option follows --wire-model directly and must still be parsed as one, not swallowed as
  // a value.
  const std::vector<std::string> args = {"--wire-model", "--dump-frames", "/tmp/f"};
  ASSERT_TRUE(parseSimOptions(args, options, error)) << error;
  EXPECT_EQ(options.chip.byteTimeNs, kUartByteNs);
  EXPECT_EQ(options.dumpFrames, "/tmp/f");
  EXPECT_FALSE(parseSimOptions(std::vector<std::string>{"--wire-model=1"}, options, error));
}

TEST(WireFigures, TheMedianTurnaroundIsTheMiddleOne) {
  // An empty list gives 0, and an even count takes the upper of the two middle values: 9 for {9,
  // 2}. The last case sorts to 1, 4, 4, 5, 100000 and gives 4, so one long stall doesn't move the
  // result.
  const std::vector<std::pair<std::vector<uint64_t>, uint64_t>> cases = {
      {{}, 0}, {{7}, 7}, {{5, 1, 3}, 3}, {{9, 2}, 9}, {{4, 100000, 4, 5, 1}, 4}};
  for (const auto& [turnarounds, median] : cases) {
    WireFigures figures;
    figures.turnaroundsNs = turnarounds;
    EXPECT_EQ(medianTurnaroundNs(figures), median) << testing::PrintToString(turnarounds);
  }
}

TEST(PtyChipWire, AnAnswerTakesItsFrameAndItselfOnTheLine) {
  PtyChip chip(wireConfig());
  // O_NOCTTY keeps the pty from becoming the test's controlling terminal. With O_NONBLOCK the
  // waiting is done in poll, which has a time limit.
  const int fd = open(chip.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  termios t{};
  tcgetattr(fd, &t);
  // Without raw mode the terminal would hold input back until a line end and echo or translate
  // bytes.
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);

  // Taken before the first write, so the time measured can't come out shorter than the exchange.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(write(fd, kEnable.data(), kEnable.size()), 4);
  Frame got{};
  size_t count = 0;
  // The answer may come in pieces, so each read appends at `count`.
  while (count < got.size()) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, kAnswerWaitMs), 0) << "no answer";
    const ssize_t n = read(fd, got.data() + count, got.size() - count);
    if (n > 0)
      count += static_cast<size_t>(n);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Taken before the second frame, so the checks at the end see the figures of a single exchange.
  const WireFigures figures = chip.wireFigures();
  // A turnaround is counted once the tool sends again after an answer.
  EXPECT_TRUE(figures.turnaroundsNs.empty());
  ASSERT_EQ(write(fd, kEnable.data(), kEnable.size()), 4);
  for (size_t second = 0; second < got.size();) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, kAnswerWaitMs), 0) << "no second answer";
    const ssize_t n = read(fd, got.data(), got.size() - second);
    if (n > 0)
      second += static_cast<size_t>(n);
  }
  const auto afterSecond = std::chrono::steady_clock::now();
  close(fd);
  const std::vector<uint64_t> turnarounds = chip.wireFigures().turnaroundsNs;
  // One, not two: no frame follows the second answer.
  ASSERT_EQ(turnarounds.size(), 1u);
  // From the first answer's write to the second frame's read by the chip:
  // both lie between the first write and the second answer's arrival here,
  // however late a loaded machine lets the chip's thread see the frame.
  EXPECT_LE(static_cast<int64_t>(turnarounds[0]),
            std::chrono::duration_cast<std::chrono::nanoseconds>(afterSecond - start).count());

  EXPECT_EQ(got, kEnable);
  // Four bytes out and four back is the least a real exchange may take; a loaded machine can only
  // make it longer, so there is no upper limit.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(),
            static_cast<int64_t>(8 * kB));
  EXPECT_GT(figures.lastResponseNs, figures.firstFrameNs);
  EXPECT_GE(figures.lastResponseNs - figures.firstFrameNs, 8 * kB);
  // The model's bound is exact even here: one answered frame with no pause, busy time or timeout.
  EXPECT_EQ(figures.lowerBound.totalNs(), 8 * kB);
}

}  // namespace
}  // namespace sim
