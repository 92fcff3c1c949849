#include "programmer/chip_programmer.h"

#include <errno.h>
#include <unistd.h>

#include <utility>

#include "app/cancel.h"
#include "console/message.h"
#include "console/quoted_text.h"
#include "console/status_line.h"
#include "programmer/reset_pulse.h"
#include "serial/line_state.h"
#include "serial/response_reader.h"
#include "serial/tty.h"
#include "sysio/standard_descriptors.h"
#include "sysio/timed_io.h"

namespace {

constexpr int kFrameWriteTimeoutMs = 5000;
constexpr int kEnableAttempts = 10;
constexpr useconds_t kEnableRetryPauseUs = 100000;
constexpr int kNoExchange = -1;
constexpr const char* kHungUp = ": the line hung up\n";
constexpr const char* kLineFailed = ": the line failed (I/O error)\n";

// A frame goes out in one write whenever the tty's output queue has room, as
// it has between exchanges; only a write that cannot finish at once waits for
// the line, within the frame's time limit. Saves a poll per exchange. A frame
// that did not go out for any other reason shows up as a missing response.
LineState sendFrame(int fd, const CommandFrame& frame) {
  const ssize_t n = write(fd, frame.data(), frame.size());
  if (n < 0 && errno != EAGAIN && errno != EINTR)
    return lineStateAfterFailure(fd);
  const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
  if (sent < frame.size())
    writeAll(fd, frame.data() + sent, frame.size() - sent, kFrameWriteTimeoutMs);
  return LineState::Up;
}

}  // namespace

ChipProgrammer::ChipProgrammer(const char* ttyPath, const ResetLineChoice& resetLineChoice,
                               bool keepPortLatency, RunRecord* record, const SystemRoots& roots)
    : ttyFd(openTTY(ttyPath, ttyOriginal, roots)),
      // Only once the tty is ours: a run refused at the open leaves it alone.
      portLatency(ttyFd.isOpen() && !keepPortLatency ? lowerPortLatency(ttyFd.get(), roots.sys)
                                                     : PortLatency()),
      // Without the tty the line is not even taken: driven high with nothing
      // to follow, it would leave the chip held in reset.
      resetLine(ttyFd.isOpen() ? ResetLine(resetLineChoice, roots) : ResetLine()),
      interfaceEnabled(false),
      record(record),
      ttyPath_(escapedText(ttyPath)) {
  if (record != nullptr)
    record->boardTouched = resetLine.wasDriven();
  restartChip();
}

ChipProgrammer::ChipProgrammer(const char* ttyPath)
    : ttyFd(openTTY(ttyPath, ttyOriginal, SystemRoots{})), ttyPath_(escapedText(ttyPath)) {
  interfaceEnabled = enableInterface();
}

ChipProgrammer::~ChipProgrammer() {
  // The reset line goes back before the tty; its level is left as it is.
  resetLine.release();
  if (ttyFd.isOpen()) {
    restorePortLatency(ttyFd.get(), portLatency);
    closeTTY(std::move(ttyFd), ttyOriginal);
  }
}

bool ChipProgrammer::canOperate() const {
  return ttyFd.isOpen() && interfaceEnabled && !isCancelled() && !isLineLost();
}

int ChipProgrammer::exchange(const CommandFrame& frame, Response& response) {
  // Checked right before every frame: a signal that lands in a pause between
  // two frames of one operation must not let the next one out.
  if (isCancelled() || isLineLost())
    return kNoExchange;
  LineState line = sendFrame(ttyFd.get(), frame);
  int count = 0;
  if (line == LineState::Up)
    count = readResponse(ttyFd.get(), response, line);
  if (line != LineState::Up) {
    loseLine(line);
    return kNoExchange;
  }
  return count;
}

void ChipProgrammer::loseLine(LineState line) {
  if (isLineLost())
    return;
  markLineLost();
  printMessage(ttyPath_ + (line == LineState::HungUp ? kHungUp : kLineFailed), kStderr);
}

bool ChipProgrammer::exchangeEcho(const CommandFrame& frame) {
  Response response{};
  const int count = exchange(frame, response);
  if (count == kNoExchange)
    return false;
  return checkResponse(response, count, frame);
}

bool ChipProgrammer::exchangeThenWaitForFMS(const CommandFrame& frame) {
  Response response{};
  const int count = exchange(frame, response);
  if (count == kNoExchange)
    return false;
  // A failed wait has printed its own report (or nothing, if cancelled).
  if (!waitForFMS())
    return false;
  return checkResponse(response, count, frame);
}

bool ChipProgrammer::exchangeValue(const CommandFrame& frame, Response& response) {
  const int count = exchange(frame, response);
  if (count == kNoExchange)
    return false;
  if (count == kResponseSize)
    return true;
  reportShortResponse(response, count, frame);
  return false;
}

bool ChipProgrammer::enableInterface() {
  if (!ttyFd.isOpen() || isLineLost())
    return false;
  if (isCancelled())
    return false;
  setStage("Enabling interface");
  const CommandFrame& frame = command::kEnableInterface;
  Response response{};
  int count = 0;
  for (int attempt = 1; attempt <= kEnableAttempts; ++attempt) {
    // Leftovers of an earlier attempt must not shift this response.
    drainInput(ttyFd.get());
    count = exchange(frame, response);
    if (count == kResponseSize && response == frame)
      return checkResponse(response, count, frame);
    if (isLineLost())
      return false;
    usleep(kEnableRetryPauseUs);
    if (isCancelled()) {
      showCancelled();
      return false;
    }
  }
  // Only the last failure is reported.
  return checkResponse(response, count, frame);
}

bool ChipProgrammer::restartChip() {
  // No pulse on a lost line: the chip would only be left in reset.
  if (!ttyFd.isOpen() || !resetLine.isOpen() || isLineLost())
    return false;
  interfaceEnabled = false;
  if (!pulseReset(resetLine, "Restarting chip"))
    return false;
  // Whatever the chip sent while it came out of reset is not a response.
  drainInput(ttyFd.get());
  interfaceEnabled = enableInterface();
  return interfaceEnabled;
}

bool ChipProgrammer::restartIntoFirmware() {
  // Same rule as restartChip: a lost line may take the reset line with it,
  // and a pulse cut short would leave the chip in reset.
  if (!resetLine.isOpen() || isLineLost())
    return false;
  interfaceEnabled = false;
  return pulseReset(resetLine);
}
