/*
 * Connects a chip model to the programmer's link by static callbacks that get the LinkChip back
 * through their context pointer. Sending queues the model's answers by arrival time, and
 * receiving, sleeping or draining moves those that are due into the readable bytes. The clock
 * advances only in receive and sleep, so results depend on the calls made and not on the machine's
 * speed.
 */
#include "sim/transport/link_chip.h"

#include <algorithm>

namespace sim {
namespace {

constexpr uint64_t kUsPerMs = 1000;

LinkChip& chipOf(void* context) {
  return *static_cast<LinkChip*>(context);
}

}  // namespace

LinkChip::LinkChip(ChipConfig config, FrameHook onFrame)
    : model_(std::move(config)), onFrame_(std::move(onFrame)), clock_{this, now, sleep} {}

ChipLink LinkChip::link() {
  return ChipLink{this, "simulated chip", send, receive, drain};
}

ResetLink LinkChip::resetLine() {
  return ResetLink{this, setResetLevel};
}

LineState LinkChip::send(void* context, std::span<const uint8_t> frame) {
  LinkChip& chip = chipOf(context);
  if (chip.hungUp_)
    return LineState::HungUp;
  // Answers due by now came before this frame's.
  chip.deliverDue();
  std::vector<Output> answers = chip.model_.receiveEach(frame, chip.nowUs_);
  // The hook gets only transfers of exactly one frame's length, and it runs before queueing so
  // that its changes to the answers take effect.
  if (chip.onFrame_ && frame.size() == Frame().size()) {
    Frame sent{};
    std::copy(frame.begin(), frame.end(), sent.begin());
    chip.onFrame_(sent, answers);
  }
  // The transfer that triggers the hang-up still reports Up; the next send reports HungUp.
  if (chip.model_.record().hungUp) {
    // Gone with the line: whatever was still on its way.
    chip.hungUp_ = true;
    chip.arrived_.clear();
    chip.upcoming_.clear();
    return LineState::Up;
  }
  for (const Output& answer : answers)
    chip.queue(answer);
  return LineState::Up;
}

bool LinkChip::setResetLevel(void* context, bool level) {
  LinkChip& chip = chipOf(context);
  chip.deliverDue();
  chip.queue(chip.model_.setResetLevel(level ? 1 : 0, chip.nowUs_));
  return true;
}

void LinkChip::queue(const Output& answer) {
  if (hungUp_)
    return;
  // Undelayed bytes skip the map. Callers deliver due answers first, so these land behind earlier
  // ones.
  if (answer.delayUs == 0)
    arrived_.insert(arrived_.end(), answer.bytes.begin(), answer.bytes.end());
  else if (!answer.bytes.empty())
    upcoming_.emplace(nowUs_ + answer.delayUs, answer.bytes);
}

int LinkChip::receive(void* context, std::span<uint8_t> buf, const Deadline& deadline,
                      LineState& line) {
  LinkChip& chip = chipOf(context);
  for (;;) {
    chip.deliverDue();
    if (chip.arrived_.size() >= buf.size())
      break;
    // Reached only when the request can't be filled, so `line` stays as the caller set it
    // otherwise.
    if (chip.hungUp_) {
      line = LineState::HungUp;
      break;
    }
    const int remaining = deadline.remainingMs();
    if (remaining == 0)
      break;
    // With 50 ms left and an answer due in 20 ms, the clock moves 20 ms and the loop looks again;
    // with none due in time it moves the full 50 ms.
    const uint64_t limitUs = chip.nowUs_ + static_cast<uint64_t>(remaining) * kUsPerMs;
    const bool answerInTime = !chip.upcoming_.empty() && chip.upcoming_.begin()->first <= limitUs;
    chip.nowUs_ = answerInTime ? std::max(chip.nowUs_, chip.upcoming_.begin()->first) : limitUs;
  }
  // At the deadline or a hang-up this may be fewer bytes than asked for, or none.
  const size_t n = std::min(buf.size(), chip.arrived_.size());
  std::copy_n(chip.arrived_.begin(), n, buf.begin());
  chip.arrived_.erase(chip.arrived_.begin(), chip.arrived_.begin() + static_cast<ptrdiff_t>(n));
  return static_cast<int>(n);
}

void LinkChip::drain(void* context) {
  LinkChip& chip = chipOf(context);
  chip.deliverDue();
  // Answers not yet due stay in upcoming_ and can still arrive after a drain.
  chip.arrived_.clear();
}

std::optional<SteadyMs> LinkChip::now(void* context) {
  const LinkChip& chip = chipOf(context);
  return SteadyMs(std::chrono::milliseconds(chip.nowUs_ / kUsPerMs));
}

void LinkChip::sleep(void* context, std::chrono::microseconds pause) {
  LinkChip& chip = chipOf(context);
  // A negative pause counts as zero, so the clock can't run backwards.
  chip.nowUs_ += static_cast<uint64_t>(std::max<int64_t>(pause.count(), 0));
  chip.deliverDue();
}

void LinkChip::deliverDue() {
  // The map is sorted by time and keeps insertion order for equal times, so bytes come out in the
  // order they were due.
  while (!upcoming_.empty() && upcoming_.begin()->first <= nowUs_) {
    const std::vector<uint8_t>& bytes = upcoming_.begin()->second;
    arrived_.insert(arrived_.end(), bytes.begin(), bytes.end());
    upcoming_.erase(upcoming_.begin());
  }
}

}  // namespace sim
