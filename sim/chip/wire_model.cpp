/*
 * Computes the least time a run could have taken, from the reset levels and frames reported to
 * IdealRun in the order they happened, and prints it beside the measured figures. IdealRun keeps a
 * clock of its own, clockNs_, and books each advance under one part of bound_: wire, busy, sleep,
 * countdown or timeout. Pauses and retry countdowns are partly held back until a later frame or
 * reset shows that they took place and which kind they were.
 */
#include "sim/chip/wire_model.h"

#include <algorithm>
#include <chrono>

#include "programmer/pauses.h"
#include "sim/chip/commands.h"

namespace sim {
namespace {

constexpr uint64_t kNsPerUs = 1000;
constexpr uint64_t kNsPerMs = 1000000;
constexpr size_t kFrameBytes = 4;
// What the tool must wait, by its own fixed values (programmer/pauses.h).
constexpr uint64_t nsOf(std::chrono::nanoseconds span) {
  return static_cast<uint64_t>(span.count());
}
constexpr uint64_t kResponseBudgetNs = kResponseBudgetMs * kNsPerMs;
constexpr uint64_t kResetPulseNs = 2 * nsOf(kResetHalfPulse);  // both halves
constexpr uint64_t kFmsPollPauseNs = nsOf(kFMSPollPause);
constexpr uint64_t kCrcPollPauseNs = nsOf(kCRCPollPause);
constexpr uint64_t kEnableRetryPauseNs = nsOf(kEnableRetryPause);
constexpr uint64_t kFlashRetryNs = kFlashRetryWaitMs * kNsPerMs;
constexpr uint64_t kSectorRetryNs = kSectorRetryWaitMs * kNsPerMs;
constexpr uint64_t kRestartRetryNs = kRestartRetryWaitMs * kNsPerMs;  // also the least of the three
// An undecided retry is counted with the restart wait. Were another wait shorter, the result could
// exceed the real time and be no lower bound.
static_assert(kRestartRetryWaitMs <= kSectorRetryWaitMs &&
              kRestartRetryWaitMs <= kFlashRetryWaitMs);
constexpr size_t kStatusByte = 3;

// Must name the same commands that busyNsOf gives a time for.
bool startsJob(uint8_t command) {
  return command == kCmdErase || command == kCmdEraseChip || command == kCmdFlash ||
         command == kCmdCrc;
}

}  // namespace

IdealRun::IdealRun(const ChipConfig& config) : config_(config), byteNs_(config.byteTimeNs) {}

// Only noted here; the next frame or reset pulse books it. A pause that nothing follows never
// enters the bound.
void IdealRun::sleep(uint64_t ns) {
  pendingSleepNs_ += ns;
}

void IdealRun::countdown(uint64_t ns) {
  bound_.countdownNs += ns;
  clockNs_ += ns;
}

uint64_t IdealRun::busyNsOf(uint8_t command) const {
  switch (command) {
    case kCmdErase:
    case kCmdEraseChip:
      return uint64_t{config_.eraseBusyUs} * kNsPerUs;
    case kCmdFlash:
      return uint64_t{config_.programBusyUs} * kNsPerUs;
    case kCmdCrc:
      return uint64_t{config_.crcBusyUs} * kNsPerUs;
    default:
      return 0;
  }
}

// Repeated levels are ignored, and the whole pulse is booked at the falling edge.
void IdealRun::resetLevel(int level) {
  const bool high = level != 0;
  if (high == resetHigh_)
    return;
  resetHigh_ = high;
  if (high)
    return;
  // The tool holds the line high, then low, before it sends anything.
  bound_.sleepNs += pendingSleepNs_ + kResetPulseNs;
  clockNs_ += pendingSleepNs_ + kResetPulseNs;
  pendingSleepNs_ = 0;
  if (++restarts_ > 1) {
    // A retry: its countdown came before this pulse. Which level retried
    // shows only later; until then count the shortest.
    if (countdownPending_)
      countdown(kRestartRetryNs);
    // If the chip was enabled since the last restart, a higher level may have retried, and frame()
    // decides which by the first command after the next enable. This must read
    // enabledSinceRestart_ before it is cleared below.
    countdownPending_ = enabledSinceRestart_;
    if (!enabledSinceRestart_)
      countdown(kRestartRetryNs);  // the restart before failed: the restart level retries
  }
  enabledSinceRestart_ = false;
  crcRunning_ = false;
  // Left set, the old job's end would be charged as busy time to an idle answer after the reset.
  fmsDoneNs_ = 0;
}

// Books one frame and its answer. With a byte time of 86800 ns, the four bytes take 347200 ns each
// way.
void IdealRun::frame(const Frame& frame, std::span<const Output> answers) {
  const uint8_t command = frame[0];
  if (countdownPending_ && enabledSinceRestart_ && command != kCmdEnable) {
    // The whole flash starts over with a state poll, a sector with its erase.
    countdown(command == kCmdState ? kFlashRetryNs : kSectorRetryNs);
    countdownPending_ = false;
  }
  bound_.sleepNs += pendingSleepNs_;
  clockNs_ += pendingSleepNs_;
  pendingSleepNs_ = 0;

  const uint64_t send = clockNs_;
  uint64_t arrival = send + kFrameBytes * byteNs_;
  bound_.wireNs += kFrameBytes * byteNs_;

  Frame answer{};
  size_t answered = 0;
  for (const Output& output : answers)
    for (uint8_t b : output.bytes)
      if (answered < answer.size())
        answer[answered++] = b;
  const uint64_t delayNs = answers.empty() ? 0 : uint64_t{answers.front().delayUs} * kNsPerUs;
  const uint64_t answerNs = kFrameBytes * byteNs_;
  // Needs all four bytes within the budget; otherwise the tool is taken to wait the budget out,
  // counted from the start of sending.
  const bool complete = answered == kFrameBytes && delayNs + answerNs < kResponseBudgetNs;
  const bool busy = command == kCmdState && (answer[kStatusByte] & kStatusBusy) != 0;

  uint64_t done = 0;
  if (complete) {
    // An idle answer cannot come before the job the chip was busy with ends.
    if (command == kCmdState && !busy && fmsDoneNs_ > arrival) {
      // Only the wait not already covered by earlier polls and pauses counts as busy. With the job
      // ending at 5000000 ns and the poll arriving at 4600000, that is 400000 ns.
      bound_.busyNs += fmsDoneNs_ - arrival;
      arrival = fmsDoneNs_;
    }
    done = arrival + delayNs + answerNs;
    bound_.wireNs += answerNs;
    bound_.timeoutNs += delayNs;
  } else {
    done = send + kResponseBudgetNs;
    bound_.timeoutNs += done - arrival;
  }
  if (startsJob(command)) {
    // The job starts when the frame has arrived, whether or not its answer is complete.
    fmsDoneNs_ = arrival + busyNsOf(command);
    crcRunning_ = command == kCmdCrc;
  }
  clockNs_ = done;

  if (busy && complete) {
    // A finished CRC check ends the polls whatever the busy bit says.
    const bool crcResult =
        crcRunning_ && (answer[kStatusByte] & (kStatusCrcPassed | kStatusCrcFailed));
    if (!crcResult)
      sleep(crcRunning_ ? kCrcPollPauseNs : kFmsPollPauseNs);
  }
  if (command == kCmdEnable) {
    // An enable succeeds when the chip echoes the frame unchanged; anything else leads to a retry
    // after a pause.
    if (complete && answer == frame)
      enabledSinceRestart_ = true;
    else
      sleep(kEnableRetryPauseNs);
  }
}

// Adds the undecided countdown to a copy, so asking in the middle of a run changes nothing.
LowerBound IdealRun::bound() const {
  LowerBound b = bound_;
  if (countdownPending_)
    b.countdownNs += kRestartRetryNs;
  return b;
}

// Works on a copy, as nth_element reorders. An even count gives the upper of the two middle
// values: 10, 20, 30, 40 gives 30.
uint64_t medianTurnaroundNs(const WireFigures& figures) {
  std::vector<uint64_t> sorted = figures.turnaroundsNs;
  if (sorted.empty())
    return 0;
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), middle, sorted.end());
  return *middle;
}

std::string formatWireReport(const WireFigures& figures) {
  std::string text;
  auto line = [&text](const char* key, uint64_t ns) {
    // Rounds down to whole microseconds: 347200 ns prints as 347.
    text += std::string(key) + "=" + std::to_string(ns / kNsPerUs) + "\n";
  };
  const LowerBound& b = figures.lowerBound;
  line("first_frame_us", figures.firstFrameNs);
  line("last_response_us", figures.lastResponseNs);
  // The times are unsigned, so without this test a run with no response after the first frame
  // would wrap to a huge span.
  line("span_us", figures.lastResponseNs > figures.firstFrameNs
                      ? figures.lastResponseNs - figures.firstFrameNs
                      : 0);
  line("lower_bound_us", b.totalNs());
  line("lower_bound_wire_us", b.wireNs);
  line("lower_bound_busy_us", b.busyNs);
  line("lower_bound_sleep_us", b.sleepNs);
  line("lower_bound_countdown_us", b.countdownNs);
  line("lower_bound_timeout_us", b.timeoutNs);
  line("turnaround_median_us", medianTurnaroundNs(figures));
  return text;
}

}  // namespace sim
