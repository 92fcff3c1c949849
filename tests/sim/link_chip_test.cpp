/*
 * Drives a simulated chip through the context and function pointers of its ChipLink and checks the
 * bytes received, the line state and the chip's clock. That clock is simulated: it moves when a
 * receive waits or a test sleeps on it, so the tests can compare times to the microsecond. The
 * helpers fetch the link again on every call, which leaves all state between calls in the LinkChip
 * itself. Every test sends the enable frame first, and the configured faults or the frame hook
 * then decide how a given answer departs from the plain echo.
 */
#include "sim/transport/link_chip.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "sysio/deadline.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr Frame kEnable{0xAC, 0x53, 0xAA, 0x55};
constexpr Frame kState{0x7F, 0xFE, 0x00, 0x00};
constexpr uint32_t kLateMs = 300;

// What one receive of up to `room` bytes within `limit` brings, and the
// line's state after it.
struct Received {
  Bytes bytes;
  LineState line = LineState::Up;
};

Received receive(LinkChip& chip, size_t room, milliseconds limit) {
  const ChipLink link = chip.link();
  Received r;
  r.bytes.resize(room);
  // The limit is measured on the chip's clock, so a 500 ms wait costs no real time and shows up in
  // nowUs().
  const Deadline deadline{limit, chip.clock()};
  const int n = link.receive(link.context, r.bytes, deadline, r.line);
  // The buffer was sized to the full room; cutting it to the count received keeps the padding
  // zeros out of the comparisons.
  r.bytes.resize(static_cast<size_t>(n));
  return r;
}

LineState send(LinkChip& chip, const Frame& frame) {
  const ChipLink link = chip.link();
  return link.send(link.context, frame);
}

void sleepFor(LinkChip& chip, microseconds pause) {
  chip.clock().sleep(chip.clock().context, pause);
}

// Enabled, with the second state poll's answer `kLateMs` late.
ChipConfig lateSecondPoll() {
  ChipConfig config;
  // Command 0x7F, first hit 2, count 1: the first poll is answered on time, the second 300 ms
  // late.
  config.faults = {{kState[0], 2, 1, FaultKind::Late, kLateMs}};
  return config;
}

TEST(LinkChip, AnAnswerWaitedForMovesTheClockToItsArrivalOnly) {
  LinkChip chip(lateSecondPoll());
  ASSERT_EQ(send(chip, kEnable), LineState::Up);
  EXPECT_EQ(receive(chip, 4, milliseconds(500)).bytes, Bytes(kEnable.begin(), kEnable.end()));
  // An answer that is already there costs nothing, although the limit was 500 ms.
  EXPECT_EQ(chip.nowUs(), 0u);

  send(chip, kState);
  EXPECT_EQ(receive(chip, 4, milliseconds(500)).bytes.size(), 4u);
  send(chip, kState);
  EXPECT_EQ(receive(chip, 4, milliseconds(500)).bytes.size(), 4u);
  // The clock stops at 300000 us, when the answer arrives, and not at the 500 ms limit.
  EXPECT_EQ(chip.nowUs(), kLateMs * 1000u);
}

// Enables the chip, takes the first poll's answer and sends the second poll,
// whose answer is then on its way.
void sendLatePoll(LinkChip& chip) {
  send(chip, kEnable);
  send(chip, kState);
  // Takes the four bytes of the enable's echo and the four of the first poll, so that whatever a
  // test reads next belongs to the late poll.
  ASSERT_EQ(receive(chip, 8, milliseconds(500)).bytes.size(), 8u);
  send(chip, kState);
}

TEST(LinkChip, AWaitThatEndsBeforeTheAnswerSpendsItsDeadlineAndLeavesTheAnswerComing) {
  LinkChip chip(lateSecondPoll());
  sendLatePoll(chip);
  EXPECT_TRUE(receive(chip, 4, milliseconds(100)).bytes.empty());
  // The wait gives up at 100000 us, with the answer due at 300000 us; the second receive below
  // spends only the 200 ms that remain.
  EXPECT_EQ(chip.nowUs(), 100000u);
  EXPECT_TRUE(chip.bytesOnTheirWay());
  EXPECT_EQ(receive(chip, 4, milliseconds(500)).bytes.size(), 4u);
  EXPECT_EQ(chip.nowUs(), kLateMs * 1000u);
}

// A late answer that a pause has let arrive comes before the answer to the
// next frame, as on a real line.
TEST(LinkChip, AnswersArriveInTheOrderOfTheirTimes) {
  LinkChip chip(lateSecondPoll());
  sendLatePoll(chip);
  sleepFor(chip, milliseconds(kLateMs));
  EXPECT_EQ(chip.arrivedBytes(), 4u);
  EXPECT_FALSE(chip.bytesOnTheirWay());
  const Frame erase{0x0B, 0x01, 0xFF, 0xFF};
  send(chip, erase);
  const Received r = receive(chip, 8, milliseconds(500));
  ASSERT_EQ(r.bytes.size(), 8u);
  // The first byte tells the two answers apart: 0x7F from the late poll, then 0x0B from the erase.
  EXPECT_EQ(r.bytes[0], kState[0]);
  EXPECT_EQ(Bytes(r.bytes.begin() + 4, r.bytes.end()), Bytes(erase.begin(), erase.end()));
}

TEST(LinkChip, AReceiveNeverTakesMoreThanItsRoomAndADrainTakesTheRest) {
  ChipConfig config;
  // The extra byte makes the enable's answer five bytes long: four fill the room and one stays for
  // the drain.
  config.faults = {{kEnable[0], 1, 1, FaultKind::Extra}};
  LinkChip chip(config);
  send(chip, kEnable);
  EXPECT_EQ(receive(chip, 4, milliseconds(500)).bytes.size(), 4u);
  EXPECT_EQ(chip.arrivedBytes(), 1u);
  const ChipLink link = chip.link();
  link.drain(link.context);
  EXPECT_EQ(chip.arrivedBytes(), 0u);
  EXPECT_EQ(chip.nowUs(), 0u);
}

TEST(LinkChip, AHangUpEndsTheWaitAtOnceAndEveryLaterSend) {
  ChipConfig config;
  config.faults = {{kState[0], 1, 1, FaultKind::HangUp}};
  LinkChip chip(config);
  send(chip, kEnable);
  receive(chip, 4, milliseconds(500));
  // The send that sets off the hang-up still reports the line as up; the receive after it is the
  // first to see the change.
  EXPECT_EQ(send(chip, kState), LineState::Up);
  const Received r = receive(chip, 4, milliseconds(500));
  EXPECT_TRUE(r.bytes.empty());
  EXPECT_EQ(r.line, LineState::HungUp);
  EXPECT_EQ(chip.nowUs(), 0u);
  EXPECT_EQ(send(chip, kState), LineState::HungUp);
}

TEST(LinkChip, TheFrameHookSeesEachFrameAndMayRewriteItsAnswer) {
  std::vector<Frame> seen;
  LinkChip chip({}, [&seen](const Frame& frame, std::vector<Output>& answers) {
    seen.push_back(frame);
    // Only the poll's answer is replaced, by two parts due at 0 and 2000 us. One receive of four
    // bytes has to span both, which leaves the clock at 2000.
    if (frame == kState)
      answers = {{{0x11, 0x22}, 0}, {{0x33, 0x44}, 2000}};
  });
  send(chip, kEnable);
  receive(chip, 4, milliseconds(500));
  send(chip, kState);
  EXPECT_EQ(receive(chip, 4, milliseconds(500)).bytes, (Bytes{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(chip.nowUs(), 2000u);
  EXPECT_EQ(seen, (std::vector<Frame>{kEnable, kState}));
  // The model took the poll all the same.
  EXPECT_EQ(chip.record().framesByCommand[kState[0]], 1);
}

}  // namespace
}  // namespace sim
