#pragma once

// Runs a ChipModel in the calling thread behind the programmer's link, on a
// clock of its own: a frame sent is taken by the model at once, and its
// answer arrives at the clock's time plus the answer's delay. A wait for an
// answer moves the clock on to the answer's arrival or to the wait's
// deadline, and a pause moves it on by its length, so the programmer's
// pauses and time limits play out in no real time, the same way each run.
// A HangUp fault ends the line: every later transfer tells of a hang-up.
// The reset line goes straight to the model's reset input, at the clock's
// time; what the chip sends as it comes out of reset arrives like an answer.
// Bytes take no time on this line (ChipConfig::byteTimeNs is not modelled).

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "gpio/reset_link.h"
#include "serial/chip_link.h"
#include "sim/chip/chip_model.h"
#include "sysio/clock.h"

namespace sim {

class LinkChip {
 public:
  // Called with each frame the tool sends and the model's answers to it,
  // which it may change: answers that no fault of the model gives (any
  // status byte, garbage), or a step a test takes at that frame.
  using FrameHook = std::function<void(const Frame& frame, std::vector<Output>& answers)>;

  explicit LinkChip(ChipConfig config = {}, FrameHook onFrame = {});
  LinkChip(const LinkChip&) = delete;
  LinkChip& operator=(const LinkChip&) = delete;

  // The link, the reset line and the clock to give the programmer; valid
  // while this lives.
  ChipLink link();
  ResetLink resetLine();
  const Clock& clock() const { return clock_; }

  ChipModel& model() { return model_; }
  const Record& record() const { return model_.record(); }
  // The clock's time, in microseconds since it started.
  uint64_t nowUs() const { return nowUs_ - kStartUs; }
  // Answer bytes that have arrived and not been taken yet.
  size_t arrivedBytes() const { return arrived_.size(); }
  // Whether delayed answer bytes have yet to arrive: they arrive in the
  // first receive or drain once their time has come.
  bool bytesOnTheirWay() const { return !upcoming_.empty(); }

 private:
  // The clock starts well away from zero, like a real one.
  static constexpr uint64_t kStartUs = 1000000000;

  static LineState send(void* context, std::span<const uint8_t> frame);
  static int receive(void* context, std::span<uint8_t> buf, const Deadline& deadline,
                     LineState& line);
  static void drain(void* context);
  static bool setResetLevel(void* context, bool level);
  static std::optional<SteadyMs> now(void* context);
  static void sleep(void* context, std::chrono::microseconds pause);

  // Moves what is due by now from upcoming_ to arrived_.
  void deliverDue();
  // Queues what the model sent, each part at its delay from now.
  void queue(const Output& answer);

  ChipModel model_;
  FrameHook onFrame_;
  Clock clock_;
  uint64_t nowUs_ = kStartUs;
  std::vector<uint8_t> arrived_;                            // the tool can read these now
  std::multimap<uint64_t, std::vector<uint8_t>> upcoming_;  // by arrival time
  bool hungUp_ = false;
};

}  // namespace sim
