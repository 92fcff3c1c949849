#pragma once

// The serial line in time, and the least time a run could have taken.
//
// On the gateway every byte spends 10 bit times on the line (start bit,
// 8 data bits, stop bit at 115200 baud), in either direction. PtyChip, given
// ChipConfig::byteTimeNs, lets a frame reach the model only once its bytes
// have crossed the line and sends each answer as a whole once its last byte
// would have arrived: a UART with a receive FIFO hands a short burst to the
// tty at once, so the tool wakes once per answer, not once per byte.
//
// IdealRun follows the frames and reset pulses the chip was given and adds up
// what no tool can avoid: the line time of every frame and answer, the part
// of the chip's busy time that the line does not already cover, the sleeps
// the tool must make (both halves of each reset pulse, the pause after each
// busy state poll it was answered, after each failed enable attempt), the
// retry countdowns and the response budgets of frames that got no answer.
// Every term is counted at its least, so the sum never exceeds the run.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/chip/chip_model.h"

namespace sim {

// 10 bits at 115200 baud: 86.8 us.
inline constexpr uint32_t kUartByteNs = 86806;

struct LowerBound {
  uint64_t wireNs = 0;       // frames and their answers on the line
  uint64_t busyNs = 0;       // waits for the flash state machine beyond the line time
  uint64_t sleepNs = 0;      // reset pulses, pauses after busy polls and failed enables
  uint64_t countdownNs = 0;  // retry countdowns
  uint64_t timeoutNs = 0;    // response budgets of frames without a complete answer
  uint64_t totalNs() const { return wireNs + busyNs + sleepNs + countdownNs + timeoutNs; }
};

// Times of a run as the chip's side saw them, on the monotonic clock,
// counted from the start of the PtyChip; 0 when nothing happened.
struct WireFigures {
  uint64_t firstFrameNs = 0;    // the first byte of the first frame read from the pty
  uint64_t lastResponseNs = 0;  // the last answer byte written to the pty
  LowerBound lowerBound;
  // From each answer's last byte written to the next byte read: the tool's
  // side of an exchange (both ttys and the tool), one per exchange.
  std::vector<uint64_t> turnaroundsNs;
};

// The middle one of the turnarounds (0 without any): unlike the span, it
// does not move when the host stops the board now and then.
uint64_t medianTurnaroundNs(const WireFigures& figures);

class IdealRun {
 public:
  explicit IdealRun(const ChipConfig& config);

  // A level written to the reset line (repeats of a level are no change).
  void resetLevel(int level);
  // A frame the model took, with its answers as the model gave them.
  void frame(const Frame& frame, std::span<const Output> answers);

  // So far; a retry whose level has not shown yet counts with the least countdown.
  LowerBound bound() const;

 private:
  void sleep(uint64_t ns);
  void countdown(uint64_t ns);
  uint64_t busyNsOf(uint8_t command) const;

  ChipConfig config_;
  uint64_t byteNs_;
  uint64_t clockNs_ = 0;         // when the ideal tool may send its next frame
  uint64_t pendingSleepNs_ = 0;  // a sleep counts only once something follows it
  uint64_t fmsDoneNs_ = 0;
  bool crcRunning_ = false;  // the last job started is a CRC check
  bool resetHigh_ = false;
  int restarts_ = 0;
  bool enabledSinceRestart_ = false;
  bool countdownPending_ = false;  // its length shows in the first command after the enable
  LowerBound bound_;
};

// key=value lines: first_frame_us, last_response_us, span_us, lower_bound_us
// and its parts.
std::string formatWireReport(const WireFigures& figures);

}  // namespace sim
