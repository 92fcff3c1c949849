#include "programmer/chip_programmer.h"

#include <chrono>
#include <string>

#include "app/cancel.h"
#include "console/message.h"
#include "console/status_line.h"
#include "programmer/reset_pulse.h"
#include "serial/line_state.h"
#include "serial/response_reader.h"
#include "sysio/standard_descriptors.h"

namespace {

constexpr int kEnableAttempts = 10;
constexpr std::chrono::microseconds kEnableRetryPause{100000};
constexpr int kNoExchange = -1;
constexpr const char* kHungUp = ": the line hung up\n";
constexpr const char* kLineFailed = ": the line failed (I/O error)\n";

}  // namespace

ChipProgrammer::ChipProgrammer(const char* ttyPath, const ResetLineChoice& resetLineChoice,
                               const SystemRoots& roots, const ProgrammerSettings& settings,
                               RunRecord* record)
    : tty_(std::in_place, ttyPath, settings.keepPortLatency, roots),
      link_(tty_->link()),
      clock_(&systemClock()),
      // Without the tty the line is not even taken: driven high with nothing
      // to follow, it would leave the chip held in reset.
      resetLine_(tty_->isOpen() ? ResetLine(resetLineChoice, roots) : ResetLine()),
      crcBusyLimitS_(settings.crcBusyLimitS),
      record_(record) {
  if (record_ != nullptr)
    record_->boardTouched = resetLine_.wasDriven();
  restartChip();
}

ChipProgrammer::ChipProgrammer(const ChipLink& link, const Clock& clock,
                               const ProgrammerSettings& settings, RunRecord* record)
    : link_(link), clock_(&clock), crcBusyLimitS_(settings.crcBusyLimitS), record_(record) {
  interfaceEnabled_ = enableInterface();
  noteAnswer();
}

void ChipProgrammer::noteAnswer() {
  if (record_ != nullptr && interfaceEnabled_)
    record_->chipAnswered = true;
}

ChipProgrammer::~ChipProgrammer() {
  // The reset line goes back before the tty (whose link goes at the end);
  // its level is left as it is.
  resetLine_.release();
}

bool ChipProgrammer::canOperate() const {
  return hasLink() && interfaceEnabled_ && !isCancelled() && !isLineLost();
}

int ChipProgrammer::exchange(const CommandFrame& frame, Response& response) {
  // Checked right before every frame: a signal that lands in a pause between
  // two frames of one operation must not let the next one out.
  if (isCancelled() || isLineLost())
    return kNoExchange;
  LineState line = link_.send(link_.context, frame);
  int count = 0;
  if (line == LineState::Up)
    count = readResponse(link_, *clock_, response, line);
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
  printMessage(std::string(link_.name) + (line == LineState::HungUp ? kHungUp : kLineFailed),
               kStderr);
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
  if (!hasLink() || isLineLost())
    return false;
  if (isCancelled())
    return false;
  setStage("Enabling interface");
  const CommandFrame& frame = command::kEnableInterface;
  Response response{};
  int count = 0;
  for (int attempt = 1; attempt <= kEnableAttempts; ++attempt) {
    // Leftovers of an earlier attempt must not shift this response.
    link_.drain(link_.context);
    count = exchange(frame, response);
    if (count == kResponseSize && response == frame)
      return checkResponse(response, count, frame);
    if (isLineLost())
      return false;
    clock_->sleep(clock_->context, kEnableRetryPause);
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
  if (!hasLink() || !resetLine_.isOpen() || isLineLost())
    return false;
  interfaceEnabled_ = false;
  if (!pulseReset(resetLine_, *clock_, "Restarting chip"))
    return false;
  // Whatever the chip sent while it came out of reset is not a response.
  link_.drain(link_.context);
  interfaceEnabled_ = enableInterface();
  noteAnswer();
  return interfaceEnabled_;
}

bool ChipProgrammer::restartIntoFirmware() {
  // Same rule as restartChip: a lost line may take the reset line with it,
  // and a pulse cut short would leave the chip in reset.
  if (!resetLine_.isOpen() || isLineLost())
    return false;
  interfaceEnabled_ = false;
  return pulseReset(resetLine_, *clock_);
}
