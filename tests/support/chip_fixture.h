#pragma once

// What the chip-programming tests share: a scripted chip on a pseudo-terminal
// for answers the simulated chip never gives (any status byte, garbage), a
// model of the console that builds the exact bytes a sequence of draws and
// messages writes, and a way to run a case in a child process (the cancel
// flag, once set, stays set for the whole process).

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console/live_progress.h"
#include "console/status_line.h"
#include "programmer/chip_programmer.h"
#include "programmer/command_frame.h"
#include "sim/pty_chip.h"
#include "support/capture.h"

namespace programmer_test {

// Answers each complete frame with what `answer` returns for it.
class ScriptedChip {
 public:
  using Answer = std::function<std::vector<uint8_t>(const CommandFrame&)>;

  explicit ScriptedChip(Answer answer) : answer_(std::move(answer)) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
      abort();
    slavePath_ = ptsname(master_);
    // Held open so that the master does not see a hang-up whenever the code
    // under test closes its side; raw so that nothing is echoed back.
    slave_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    if (pipe(stop_) != 0)
      abort();
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedChip() {
    (void)!write(stop_[1], "s", 1);
    thread_.join();
    for (int fd : {master_, slave_, stop_[0], stop_[1]})
      close(fd);
  }
  ScriptedChip(const ScriptedChip&) = delete;
  ScriptedChip& operator=(const ScriptedChip&) = delete;

  const std::string& slavePath() const { return slavePath_; }
  std::vector<CommandFrame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  size_t frameCount() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  void serve() {
    CommandFrame frame{};
    size_t have = 0;
    for (;;) {
      pollfd fds[2] = {{stop_[0], POLLIN, 0}, {master_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0)
        continue;
      if (fds[0].revents != 0)
        return;
      uint8_t buf[256];
      const ssize_t n = read(master_, buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) {
        frame[have++] = buf[i];
        if (have < frame.size())
          continue;
        have = 0;
        {
          std::lock_guard lock(mutex_);
          frames_.push_back(frame);
        }
        const std::vector<uint8_t> reply = answer_(frame);
        if (!reply.empty())
          (void)!write(master_, reply.data(), reply.size());
      }
    }
  }

  Answer answer_;
  int master_ = -1;
  int slave_ = -1;
  int stop_[2] = {-1, -1};
  std::string slavePath_;
  std::mutex mutex_;
  std::vector<CommandFrame> frames_;
  std::thread thread_;
};

inline std::vector<uint8_t> echo(const CommandFrame& frame) {
  return {frame.begin(), frame.end()};
}

// Echoes every frame and answers check-state with `statuses` in turn (the
// last one for ever), bytes 0 to 2 of the answer being anything but an echo.
inline ScriptedChip::Answer statusScript(std::vector<uint8_t> statuses) {
  auto next = std::make_shared<size_t>(0);
  return [statuses = std::move(statuses), next](const CommandFrame& f) -> std::vector<uint8_t> {
    if (f != command::kCheckState)
      return echo(f);
    const uint8_t status = statuses[std::min(*next, statuses.size() - 1)];
    ++*next;
    return {0x11, 0x22, 0x33, status};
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
inline void resetConsole() {
  testing_support::CapturedOutput discard;
  setSector(0, "Idle");
  resetStatusLineLength();
}

// A programmer connected to the simulated chip through a pseudo-terminal,
// interface enabled; construction output is kept off the test's output.
struct SimProgrammer {
  explicit SimProgrammer(sim::ChipConfig config = {})
      : chip(std::move(config)), programmer(chip.slavePath().c_str()) {
    quiet.finish();
    chip.withModel([this](sim::ChipModel& m) { framesAtStart = m.record().frames.size(); });
  }
  // A copy of the chip's record, taken while its thread is held off.
  sim::Record record() {
    sim::Record r;
    chip.withModel([&r](sim::ChipModel& m) { r = m.record(); });
    return r;
  }
  // The frames sent since construction.
  std::vector<CommandFrame> frames() {
    const sim::Record r = record();
    return {r.frames.begin() + static_cast<std::ptrdiff_t>(framesAtStart), r.frames.end()};
  }

  testing_support::CapturedOutput quiet;
  sim::PtyChip chip;
  ChipProgrammer programmer;
  size_t framesAtStart = 0;
};

// A programmer whose interface came up on a scripted chip; construction
// output is kept off the test's output.
struct ScriptedProgrammer {
  explicit ScriptedProgrammer(ScriptedChip::Answer answer)
      : chip(std::move(answer)), programmer(chip.slavePath().c_str()) {
    quiet.finish();
  }
  testing_support::CapturedOutput quiet;
  ScriptedChip chip;
  ChipProgrammer programmer;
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

// Collects what went wrong in a child process, where gtest's assertions do
// not reach the parent; the exit status says whether anything did.
class ChildChecks {
 public:
  void expect(bool condition, const std::string& what) {
    if (!condition)
      failures_ += what + "\n";
  }
  int result() const {
    if (failures_.empty())
      return 0;
    (void)!write(2, failures_.data(), failures_.size());
    return 1;
  }

 private:
  std::string failures_;
};

// Runs `body` in a child process and returns its exit status; the child's
// failures are told on its standard error, which the test shows.
inline int runInChild(const std::function<int()>& body) {
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0)
    _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace programmer_test
