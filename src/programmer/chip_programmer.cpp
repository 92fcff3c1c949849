#include "programmer/chip_programmer.h"

#include <chrono>
#include <string>

#include "console/message.h"
#include "console/status_line.h"
#include "programmer/pauses.h"
#include "programmer/reset_pulse.h"
#include "serial/response_reader.h"
#include "sysio/standard_descriptors.h"

namespace {

constexpr int kNoExchange = -1;
constexpr const char* kHungUp = ": the line hung up\n";
constexpr const char* kLineFailed = ": the line failed (I/O error)\n";
constexpr const char* kNoAnswer = "The chip did not answer";
constexpr const char* kShortAnswer = "The chip's answer came incomplete";
constexpr const char* kWrongAnswer = "The chip gave a wrong answer";
constexpr const char* kTakenByAnother =
    "Another process opened the tty and took the chip's answers";

}  // namespace

ChipProgrammer::ChipProgrammer(RunContext& run, const ProgrammerSettings& settings,
                               RunRecord* record)
    : run_(&run), crcBusyLimitS_(settings.crcBusyLimitS), record_(record) {}

void ChipProgrammer::noteAnswer() {
  if (record_ != nullptr && interfaceEnabled_)
    record_->chipAnswered = true;
}

bool ChipProgrammer::canOperate() const {
  return hasLink() && interfaceEnabled_ && !run_->cancelled() && !run_->lineLost;
}

int ChipProgrammer::exchange(const CommandFrame& frame, Response& response) {
  // Checked right before every frame: a signal that lands in a pause between
  // two frames of one operation must not let the next one out.
  if (run_->cancelled() || run_->lineLost)
    return kNoExchange;
  LineState line = run_->link.send(run_->link.context, frame);
  int count = 0;
  if (line == LineState::Up)
    count = readResponse(run_->console, run_->link, *run_->clock, response, line);
  if (line != LineState::Up) {
    loseLine(line);
    return kNoExchange;
  }
  if (count < kResponseSize) {
    // Another reader on the line takes answers as they come: no retry gets
    // them back, and each would erase again.
    if (run_->link.openedByAnother != nullptr && run_->link.openedByAnother(run_->link.watcher)) {
      noteFailure(kTakenByAnother);
      run_->lineLost = true;
      return kNoExchange;
    }
    noteFailure(count == 0 ? kNoAnswer : kShortAnswer);
  }
  return count;
}

void ChipProgrammer::noteFailure(const char* why) {
  if (record_ != nullptr)
    record_->failure = why;
}

bool ChipProgrammer::judgeEcho(const Response& response, int count, const CommandFrame& frame) {
  if (checkResponse(run_->console, response, count, frame))
    return true;
  if (count == kResponseSize)
    noteFailure(kWrongAnswer);
  return false;
}

void ChipProgrammer::loseLine(LineState line) {
  if (run_->lineLost)
    return;
  run_->lineLost = true;
  noteFailure(line == LineState::HungUp ? "The tty hung up" : "The tty failed (I/O error)");
  printMessage(run_->console,
               std::string(run_->link.name) + (line == LineState::HungUp ? kHungUp : kLineFailed),
               kStderr);
}

bool ChipProgrammer::exchangeEcho(const CommandFrame& frame) {
  Response response{};
  const int count = exchange(frame, response);
  if (count == kNoExchange)
    return false;
  return judgeEcho(response, count, frame);
}

bool ChipProgrammer::exchangeThenWaitForFMS(const CommandFrame& frame) {
  Response response{};
  const int count = exchange(frame, response);
  if (count == kNoExchange)
    return false;
  // A failed wait has printed its own report (or nothing, if cancelled).
  if (!waitForFMS())
    return false;
  return judgeEcho(response, count, frame);
}

bool ChipProgrammer::exchangeValue(const CommandFrame& frame, Response& response) {
  const int count = exchange(frame, response);
  if (count == kNoExchange)
    return false;
  if (count == kResponseSize)
    return true;
  reportShortResponse(run_->console, response, count, frame);
  return false;
}

bool ChipProgrammer::enableInterface() {
  if (!hasLink() || run_->lineLost)
    return false;
  if (run_->cancelled())
    return false;
  setStage(run_->console, "Enabling interface");
  const CommandFrame& frame = command::kEnableInterface;
  Response response{};
  int count = 0;
  for (int attempt = 1; attempt <= kEnableAttempts; ++attempt) {
    // Leftovers of an earlier attempt must not shift this response.
    run_->link.drain(run_->link.context);
    count = exchange(frame, response);
    if (count == kResponseSize && response == frame)
      break;
    if (run_->lineLost)
      return false;
    run_->clock->sleep(run_->clock->context, kEnableRetryPause);
    if (run_->cancelled()) {
      showCancelled(*run_);
      return false;
    }
  }
  // Only the last failure is reported.
  interfaceEnabled_ = judgeEcho(response, count, frame);
  noteAnswer();
  return interfaceEnabled_;
}

bool ChipProgrammer::restartChip() {
  // No pulse on a lost line: the chip would only be left in reset.
  if (!hasLink() || !hasResetLine() || run_->lineLost)
    return false;
  interfaceEnabled_ = false;
  if (!pulseReset(run_->console, run_->resetLine, *run_->clock, "Restarting chip")) {
    noteFailure("The reset line failed");
    return false;
  }
  // Whatever the chip sent while it came out of reset is not a response.
  run_->link.drain(run_->link.context);
  return enableInterface();
}

bool ChipProgrammer::restartIntoFirmware() {
  // Same rule as restartChip: a lost line may take the reset line with it,
  // and a pulse cut short would leave the chip in reset.
  if (!hasResetLine() || run_->lineLost)
    return false;
  interfaceEnabled_ = false;
  return pulseReset(run_->console, run_->resetLine, *run_->clock);
}
