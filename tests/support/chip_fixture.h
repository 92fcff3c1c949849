#pragma once

// What the chip-programming tests share: the simulated chip run in-process
// behind the programmer's link, on a clock of its own (sim/transport/link_chip.h), so
// that the tool's pauses and bounds take no real time, its frame hook
// standing in for answers the simulated chip never gives (any status byte,
// garbage, a wrong echo); and a model of the console that builds the exact
// bytes a sequence of draws and messages writes.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "console/status_line.h"
#include "programmer/chip_programmer.h"
#include "programmer/command_frame.h"
#include "sim/transport/link_chip.h"
#include "support/cancel_flag.h"
#include "support/capture.h"

namespace programmer_test {

// Answers check-state with `statuses` in turn (the last one for ever), bytes
// 0 to 2 of the answer being anything but an echo; every other frame gets
// the simulated chip's own answer.
inline sim::LinkChip::FrameHook statusScript(std::vector<uint8_t> statuses) {
  auto next = std::make_shared<size_t>(0);
  return [statuses = std::move(statuses), next](const CommandFrame& f,
                                                std::vector<sim::Output>& answers) {
    if (f != command::kCheckState)
      return;
    const uint8_t status = statuses[std::min(*next, statuses.size() - 1)];
    ++*next;
    answers = {{{0x11, 0x22, 0x33, status}, 0}};
  };
}

inline size_t countFrames(const std::vector<CommandFrame>& frames, uint8_t code) {
  size_t n = 0;
  for (const CommandFrame& f : frames)
    n += f[0] == code ? 1 : 0;
  return n;
}

// Where the status line starts after resetConsole(): its text up to the stage.
inline constexpr std::string_view kAtStart = "  0.00% Sector  0/63 addr=0x000000 ";

// The bytes the console writes for a sequence of status lines and messages,
// each line given as the literal text it must show: a line is drawn over the
// one before, blanks covering what is longer, and a message comes after a wipe.
class ExpectedConsole {
 public:
  // `position` is the percentage, sector and address part, `text` the rest.
  ExpectedConsole& shows(std::string_view position, std::string_view text) {
    // Piece by piece: GCC 12 at -O3 reports a false -Wrestrict on "\r" + text.
    std::string line = "\r";
    line += position;
    line += text;
    out += line;
    if (last_ > line.size())
      out += std::string(last_ - line.size(), ' ');
    last_ = line.size();
    return *this;
  }
  ExpectedConsole& message(int fd, std::string_view text) {
    const std::string wipe = testing_support::wipe(last_ == 0 ? 80 : last_);
    out += wipe;
    err += wipe;
    (fd == 1 ? out : err) += text;
    last_ = 0;
    return *this;
  }

  std::string out, err;

 private:
  size_t last_ = 0;  // nothing showing, as after a message or resetConsole()
};

// Puts the status line into a known state (sector 0, stage "Idle", nothing
// showing) without leaving its draw on the test's output.
inline void resetConsole(Console& console) {
  testing_support::CapturedOutput discard;
  setSector(console, 0, "Idle");
  console.drawn.length = 0;
}

// A run on the simulated chip, behind its link and reset line and on its
// clock, cancelled once `cancelRequested` (or the flag given) is set; the chip out of reset and
// its interface enabled unless the chip says otherwise. What the enabling
// printed is kept in `construction`, off the test's output.
struct SimProgrammer {
  explicit SimProgrammer(sim::ChipConfig config = {}, sim::LinkChip::FrameHook onFrame = {},
                         const bool* cancelFlag = nullptr)
      : chip(std::move(config), std::move(onFrame)),
        run{.link = chip.link(),
            .resetLine = chip.resetLine(),
            .clock = &chip.clock(),
            .cancel = testing_support::cancelCheckOf(cancelFlag != nullptr ? *cancelFlag
                                                                           : cancelRequested),
            .console = console},
        programmer(run) {
    programmer.enableInterface();
    construction.finish();
    framesAtStart = chip.record().frames.size();
  }
  const sim::Record& record() const { return chip.record(); }
  // The frames sent since construction.
  std::vector<CommandFrame> frames() const {
    const std::vector<sim::Frame>& all = chip.record().frames;
    return {all.begin() + static_cast<std::ptrdiff_t>(framesAtStart), all.end()};
  }

  testing_support::CapturedOutput construction;
  bool cancelRequested = false;
  Console console;
  sim::LinkChip chip;
  RunContext run;
  ChipProgrammer programmer;
  size_t framesAtStart = 0;
};

// Every chip operation that opens with the guard and cancel check, each
// given what it needs to send something if it were let through.
struct GuardedOperation {
  const char* name;
  std::function<bool(ChipProgrammer&)> run;
};

inline std::vector<GuardedOperation> guardedOperations() {
  static const FirmwareImage image = [] {
    FirmwareImage i(kFlashSize, kBlankByte);
    i[0] = 0x12;
    return i;
  }();
  static const uint8_t bytes[3] = {1, 2, 3};
  return {
      {"waitForFMS", [](ChipProgrammer& p) { return p.waitForFMS(); }},
      {"eraseSector", [](ChipProgrammer& p) { return p.eraseSector(0); }},
      {"writeSRAM", [](ChipProgrammer& p) { return p.writeSRAM(0, 0x12); }},
      {"continueWrite", [](ChipProgrammer& p) { return p.continueWrite(bytes); }},
      {"flashFromSRAM", [](ChipProgrammer& p) { return p.flashFromSRAM(0); }},
      {"programSector", [](ChipProgrammer& p) { return p.programSector(image, 0); }},
      {"runCRCCheck", [](ChipProgrammer& p) { return p.runCRCCheck(); }},
      {"eraseChip", [](ChipProgrammer& p) { return p.eraseChip(); }},
      {"readNVR", [](ChipProgrammer& p) { return p.readNVR(); }},
      {"readLockBits", [](ChipProgrammer& p) { return p.readLockBits(); }},
      {"writeNVR", [](ChipProgrammer& p) { return p.writeNVR(); }},
  };
}

}  // namespace programmer_test
