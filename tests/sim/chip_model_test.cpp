#include "sim/chip/chip_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Configurations name only the members that a case changes; the others keep
// their defaults, which is what designated initializers are for.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr Frame kEnable{0xAC, 0x53, 0xAA, 0x55};
constexpr Frame kState{0x7F, 0xFE, 0x00, 0x00};
constexpr Frame kCrc{0xC3, 0x00, 0x00, 0x00};
constexpr Frame kEraseChip{0x0A, 0x00, 0x00, 0x00};

// The 0xFF fill belongs to the command: with 0x00 in byte 2 the frame is still echoed, but the
// model records a misuse.
Frame erase(uint8_t sector) {
  return {0x0B, sector, 0xFF, 0xFF};
}
Frame flashFromSram(uint8_t sector) {
  return {0x20, sector, 0xFF, 0xFF};
}
// The address goes high byte first, and the casts split it: address 0x123 with value 0x5A becomes
// 04 01 23 5A.
Frame writeSram(uint16_t address, uint8_t value) {
  return {0x04, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address), value};
}
// Carries no address. The three bytes go where the model's SRAM pointer stands, so a `writeSram`
// has to come first to set it.
Frame continueWrite(uint8_t a, uint8_t b, uint8_t c) {
  return {0x80, a, b, c};
}
Bytes bytesOf(const Frame& f) {
  return Bytes(f.begin(), f.end());
}

// A model with its own clock, driven frame by frame as the tool drives it.
struct Chip {
  explicit Chip(ChipConfig config = {}) : model(std::move(config)) {}

  // Keeps the bytes and drops the delay of the answer; tests that check `delayUs` call the model
  // directly.
  Bytes send(const Frame& frame) { return model.receive(frame, now).bytes; }
  Bytes sendRaw(const Bytes& bytes) { return model.receive(bytes, now).bytes; }
  // Both levels are needed, because the restart happens on the fall from 1 to 0. Returns what the
  // model sends at that moment, such as the configured garbage. The interface is off afterwards,
  // so call `enable()` again.
  Bytes restart() {
    model.setResetLevel(1, now);
    return model.setResetLevel(0, now).bytes;
  }
  // ASSERT_EQ returns from this helper only, so a failed enable marks the test as failed but its
  // remaining lines still run.
  void enable() { ASSERT_EQ(send(kEnable), bytesOf(kEnable)); }
  // The status byte, or -1 without a complete answer.
  int status() {
    // The poll is a real frame: it is recorded, counted under 0x7F and can be hit by a fault.
    // While the interface is off it gets no answer, which gives -1.
    const Bytes answer = send(kState);
    return answer.size() == 4 ? answer[3] : -1;
  }
  const Record& record() const { return model.record(); }

  ChipModel model;
  // In microseconds, like the busy times. Successive sends share the same instant unless the test
  // moves it.
  uint64_t now = 1000;
};

// Looks for a part of a line, so a test pins only the words that matter to it and not the whole
// message.
bool anyMisuseContains(const Record& record, const std::string& text) {
  for (const std::string& line : record.misuse)
    if (line.find(text) != std::string::npos)
      return true;
  return false;
}

TEST(ChipModelInterface, IgnoresEverythingUntilEnabledThenAnswersTheCommandSet) {
  Chip chip;
  EXPECT_TRUE(chip.send(erase(0)).empty());
  EXPECT_TRUE(chip.send(kState).empty());
  EXPECT_FALSE(chip.model.interfaceEnabled());
  EXPECT_TRUE(chip.record().sectorsErased.empty()) << "an ignored frame must not act";
  // Ignored frames still leave a trace: both are listed as frames and both count as misuse.
  EXPECT_EQ(chip.record().misuse.size(), 2u);
  EXPECT_EQ(chip.record().frames.size(), 2u);

  chip.enable();
  EXPECT_TRUE(chip.model.interfaceEnabled());
  // The frames all come at the same instant, yet misuse stays at 2 below: with the default
  // configuration no job keeps the flash busy for the next frame.
  const std::vector<Frame> echoed = {
      kEnable, erase(7),   writeSram(0x123, 0x5A),  continueWrite(1, 2, 3), flashFromSram(9),
      kCrc,    kEraseChip, {0xFE, 0x00, 0x20, 0x42}};
  for (const Frame& frame : echoed)
    EXPECT_EQ(chip.send(frame), bytesOf(frame)) << "command " << int(frame[0]);
  // The status is 0x00 although a CRC job ran in the list, because the chip erase after it dropped
  // the result.
  EXPECT_EQ(chip.send(kState), (Bytes{0x7F, 0xFE, 0x00, 0x00}));
  // A read answers with the stored value in place of the last byte; 0x42 was put there by the last
  // frame of the list.
  EXPECT_EQ(chip.send({0xF2, 0x00, 0x20, 0xFF}), (Bytes{0xF2, 0x00, 0x20, 0x42}));
  EXPECT_EQ(chip.send({0xF1, 0x08, 0xFF, 0xFF}), (Bytes{0xF1, 0x08, 0xFF, 0xFF}));
  EXPECT_EQ(chip.record().misuse.size(), 2u) << chip.record().misuse.back();
  EXPECT_EQ(chip.record().framesByCommand[0xAC], 2);
  // The erase ignored before the enable counts as well: sector 0, then sector 7.
  EXPECT_EQ(chip.record().framesByCommand[0x0B], 2);
}

TEST(ChipModelInterface, UnknownCommandGetsNoAnswerAndIsRecorded) {
  Chip chip;
  chip.enable();
  EXPECT_TRUE(chip.send({0x55, 0x01, 0x02, 0x03}).empty());
  EXPECT_TRUE(anyMisuseContains(chip.record(), "55 01 02 03"));
  EXPECT_TRUE(chip.send({0xAC, 0x00, 0x00, 0x00}).empty()) << "only the exact enable frame";
  // The unknown frames were consumed as whole groups of four; leftover bytes would shift this poll
  // and spoil its answer.
  EXPECT_EQ(chip.send(kState).size(), 4u) << "framing kept after unknown frames";
}

TEST(ChipModelInterface, FindsTheEnableFrameAtAnyByteWhileDisabled) {
  Chip chip;
  // A stray byte ahead of the enable frame, and the frame split over calls.
  EXPECT_TRUE(chip.sendRaw({0x00, 0xAC, 0x53}).empty());
  EXPECT_EQ(chip.sendRaw({0xAA, 0x55}), bytesOf(kEnable));
  EXPECT_TRUE(chip.model.interfaceEnabled());
  // Strict groups of four from the enable frame on.
  EXPECT_EQ(chip.sendRaw({0x7F, 0xFE, 0x00, 0x00, 0x0B, 0x01}), bytesOf(kState));
  EXPECT_EQ(chip.sendRaw({0xFF, 0xFF}), bytesOf(erase(1)));
}

TEST(ChipModelInterface, SilentEnablesGetNoAnswerAndLeaveTheInterfaceOff) {
  Chip chip({.silentEnables = 2});
  EXPECT_TRUE(chip.send(kEnable).empty());
  EXPECT_TRUE(chip.send(kEnable).empty());
  EXPECT_FALSE(chip.model.interfaceEnabled());
  chip.enable();
  chip.restart();
  chip.enable();  // counted over the model's life, not per restart
  // Silent enables are counted like answered ones: two without an answer, two with one.
  EXPECT_EQ(chip.record().framesByCommand[0xAC], 4);
}

TEST(ChipModelReset, HeldInResetAnswersNothingAndTheFallRestarts) {
  Chip chip({.eraseBusyUs = 1000000, .garbageAfterReset = {0x00, 0xF0}});
  chip.enable();
  chip.send(writeSram(5, 0x12));
  // Starts one second of busy time on a clock this test never moves, so the idle status read later
  // can only come from the restart.
  chip.send(erase(3));
  chip.sendRaw({0x7F, 0xFE});  // half a frame, lost in the reset

  EXPECT_TRUE(chip.model.setResetLevel(1, chip.now).bytes.empty());
  EXPECT_TRUE(chip.model.inReset());
  EXPECT_TRUE(chip.send(kEnable).empty());
  EXPECT_TRUE(anyMisuseContains(chip.record(), "held in reset"));
  // Raising the level holds the chip but is not yet counted as a reset; the count goes up with the
  // fall.
  EXPECT_EQ(chip.record().resets, 0);

  EXPECT_EQ(chip.model.setResetLevel(0, chip.now).bytes, (Bytes{0x00, 0xF0}));
  EXPECT_EQ(chip.record().resets, 1);
  EXPECT_FALSE(chip.model.interfaceEnabled());
  // The restart blanks the SRAM to 0xFF and puts the pointer back to 0, undoing the write to
  // offset 5.
  EXPECT_EQ(chip.model.sram()[5], 0xFF);
  EXPECT_EQ(chip.model.sramPointer(), 0u);
  const size_t framesBefore = chip.record().frames.size();
  chip.enable();
  EXPECT_EQ(chip.record().frames.size(), framesBefore + 1) << "the half frame was kept";
  EXPECT_EQ(chip.status(), 0x00) << "the restart ends the erase's busy time";

  EXPECT_TRUE(chip.model.setResetLevel(0, chip.now).bytes.empty()) << "no fall, no restart";
  EXPECT_EQ(chip.record().resets, 1);
  EXPECT_TRUE(chip.model.interfaceEnabled());
}

TEST(ChipModelSram, WriteSetsThePointerAndContinueWriteFollowsIt) {
  Chip chip;
  chip.enable();
  chip.send(writeSram(0x123, 0xA0));
  // The pointer stands on the next free offset: 0x124 after the single write, then three further
  // per continue frame, 0x124 + 6 = 0x12A.
  EXPECT_EQ(chip.model.sramPointer(), 0x124u);
  chip.send(continueWrite(0xA1, 0xA2, 0xA3));
  chip.send(continueWrite(0xA4, 0xA5, 0xA6));
  EXPECT_EQ(chip.model.sramPointer(), 0x12Au);
  for (int i = 0; i <= 6; ++i)
    EXPECT_EQ(chip.model.sram()[0x123 + i], 0xA0 + i) << i;
  // The neighbours on both sides must stay blank, which catches a write that starts early or runs
  // one byte too far.
  EXPECT_EQ(chip.model.sram()[0x122], 0xFF);
  EXPECT_EQ(chip.model.sram()[0x12A], 0xFF);
  EXPECT_TRUE(chip.record().misuse.empty());
}

TEST(ChipModelSram, AddressesOutsideTheSramAreMaskedAndRecorded) {
  Chip chip;
  chip.enable();
  chip.send(writeSram(0x0805, 0x11));  // an absolute flash address, not an offset
  // Only the low eleven address bits count: 0x0805 & 0x7FF = 5.
  EXPECT_EQ(chip.model.sram()[5], 0x11);
  EXPECT_TRUE(anyMisuseContains(chip.record(), "address past"));

  // Leaves the pointer at 0x7FF, the last offset, so the continue frame puts 0x33 there and wraps
  // to 0 and 1 for 0x44 and 0x55.
  chip.send(writeSram(0x7FE, 0x22));
  chip.send(continueWrite(0x33, 0x44, 0x55));
  EXPECT_EQ(chip.model.sram()[0x7FF], 0x33);
  EXPECT_EQ(chip.model.sram()[0], 0x44);
  EXPECT_EQ(chip.model.sram()[1], 0x55);
  EXPECT_TRUE(anyMisuseContains(chip.record(), "past the end of the SRAM"));
}

TEST(ChipModelFlash, ProgrammingAndsTheSramIntoAnErasedSector) {
  Chip chip;
  chip.enable();
  // The way the tool sends a 17-byte span at 0x010: one lead-in byte flashed
  // on its own, then the rest; the SRAM is blank again between the two.
  chip.send(writeSram(0x010, 0x00));
  chip.send(flashFromSram(2));
  EXPECT_EQ(chip.model.sram()[0x010], 0xFF);
  chip.send(writeSram(0x011, 0x01));
  // Five frames, with v = 2, 5, 8, 11 and 14, carry the values 2 to 16. With the two single writes
  // that makes 17 bytes.
  for (uint8_t v = 2; v < 17; v += 3)
    chip.send(continueWrite(v, v + 1, v + 2));
  // Offset 0x010 of the SRAM is 0xFF again by now, and ANDing 0xFF into the flash leaves the byte
  // of the first pass alone. That is why the same sector can be programmed twice without an erase
  // or a misuse.
  chip.send(flashFromSram(2));

  const auto& flash = chip.model.flash();
  const size_t base = 2 * kSectorSize;
  for (size_t i = 0; i < 17; ++i)
    EXPECT_EQ(flash[base + 0x010 + i], i) << i;
  EXPECT_EQ(flash[base + 0x00F], 0xFF);
  EXPECT_EQ(flash[base + 0x021], 0xFF);
  EXPECT_EQ(chip.record().sectorsProgrammed, (std::vector<int>{2, 2}));
  EXPECT_TRUE(chip.record().misuse.empty()) << chip.record().misuse.front();
}

TEST(ChipModelFlash, ProgrammingUnerasedBytesOnlyClearsBitsAndIsRecorded) {
  Chip chip;
  const size_t base = 3 * kSectorSize;
  chip.model.flash()[base + 10] = 0x0F;
  chip.enable();
  chip.send(writeSram(10, 0xF0));
  chip.send(flashFromSram(3));
  // Programming can only turn ones into zeros: 0x0F & 0xF0 = 0x00, not the 0xF0 that was sent. The
  // message gives the absolute address, 3 * 0x800 + 10 = 0x180A.
  EXPECT_EQ(chip.model.flash()[base + 10], 0x00);
  ASSERT_EQ(chip.record().misuse.size(), 1u);
  EXPECT_NE(chip.record().misuse[0].find(
                "1 programmed bytes not erased, first at 0x00180A (flash 0f, SRAM f0)"),
            std::string::npos)
      << chip.record().misuse[0];

  chip.send(erase(3));
  for (size_t i = 0; i < kSectorSize; ++i)
    ASSERT_EQ(chip.model.flash()[base + i], 0xFF) << i;
  // The byte has to be sent again, because the first programming blanked the SRAM.
  chip.send(writeSram(10, 0xF0));
  chip.send(flashFromSram(3));
  EXPECT_EQ(chip.model.flash()[base + 10], 0xF0);
  EXPECT_EQ(chip.record().misuse.size(), 1u);
  EXPECT_EQ(chip.record().sectorsErased, (std::vector<int>{3}));
}

TEST(ChipModelFlash, EraseChipAndSectorsPastTheLast) {
  Chip chip;
  chip.model.flash()[0] = 0x00;
  chip.model.flash()[kFlashSize - 1] = 0x00;
  chip.enable();
  chip.send(kEraseChip);
  EXPECT_EQ(chip.model.flash()[0], 0xFF);
  EXPECT_EQ(chip.model.flash()[kFlashSize - 1], 0xFF);
  EXPECT_EQ(chip.record().chipErases, 1);

  // The answer does not show the refusal: the frame is echoed as usual, and only the record tells
  // that nothing was erased.
  EXPECT_EQ(chip.send(erase(64)), bytesOf(erase(64)));
  EXPECT_TRUE(chip.record().sectorsErased.empty());
  EXPECT_TRUE(anyMisuseContains(chip.record(), "no such sector"));
}

// `busyUs` repeats the time that `config` sets for the job of `frame`. `eraseBusyUs` must be at
// least 1 in each case, since the test body later moves the clock by it.
struct BusyCase {
  const char* name;
  Frame frame;
  ChipConfig config;
  uint64_t busyUs;
};

class ChipModelBusy : public testing::TestWithParam<BusyCase> {};

TEST_P(ChipModelBusy, StatusIsBusyForTheConfiguredTime) {
  const BusyCase& c = GetParam();
  Chip chip(c.config);
  chip.enable();
  const uint64_t start = chip.now;
  chip.send(c.frame);
  // The last microsecond of the job, where the chip must still be busy.
  chip.now = start + c.busyUs - 1;
  EXPECT_TRUE(chip.model.busy(chip.now));
  EXPECT_EQ(chip.status() & kStatusBusy, kStatusBusy);

  chip.send(erase(9));  // changes the flash while it works: a misuse
  EXPECT_TRUE(anyMisuseContains(chip.record(), "erase-sector 0b 09 ff ff while"));
  chip.send(writeSram(0, 0));  // SRAM is no business of the FMS
  // The count of 1 covers the status poll too: neither polling nor writing the SRAM is a misuse
  // while the flash works.
  EXPECT_EQ(chip.record().misuse.size(), 1u);

  // Also takes the clock past the first job, which had one microsecond left. In the crc case that
  // is 49999 + 1 = 50000, the first instant at which the chip is idle.
  chip.now += c.config.eraseBusyUs;  // the second erase's time
  EXPECT_EQ(chip.status() & kStatusBusy, 0);
  EXPECT_FALSE(chip.model.busy(chip.now));
}

// The lambda turns `name` into the test name, so names must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Commands, ChipModelBusy,
    testing::Values(BusyCase{"erase", erase(1), {.eraseBusyUs = 3000}, 3000},
                    BusyCase{"eraseChip", kEraseChip, {.eraseBusyUs = 3000}, 3000},
                    BusyCase{
                        "program", flashFromSram(1), {.eraseBusyUs = 1, .programBusyUs = 700}, 700},
                    BusyCase{"crc", kCrc, {.eraseBusyUs = 1, .crcBusyUs = 50000}, 50000}),
    [](const auto& info) { return std::string(info.param.name); });

// The flash as the tool leaves it: all 0xFF but the checksum of that image.
void storeChecksumOfBlankImage(ChipModel& model) {
  // The CRC 0x249E4679 over the 131068 bytes of 0xFF before it, most significant byte first. It
  // fits only while those bytes are blank.
  const uint8_t checksum[] = {0x24, 0x9E, 0x46, 0x79};
  std::copy(std::begin(checksum), std::end(checksum), model.flash().end() - 4);
}

TEST(ChipModelCrc, PassesOverACorrectImageAndKeepsTheResultUntilTheNextJob) {
  Chip chip({.eraseBusyUs = 100, .crcBusyUs = 2000});
  storeChecksumOfBlankImage(chip.model);
  chip.enable();
  chip.send(kCrc);
  EXPECT_EQ(chip.status(), kStatusBusy) << "no result while it runs";
  chip.now += 2000;
  EXPECT_EQ(chip.status(), kStatusCrcPassed);
  // An SRAM write starts no job, so the result stays readable.
  chip.send(writeSram(0, 0));
  EXPECT_EQ(chip.status(), kStatusCrcPassed);
  // Reading the result twice does not count as a second check.
  EXPECT_EQ(chip.record().crcChecks, 1);
  EXPECT_EQ(chip.record().crcPassed, 1);

  // The erase drops the old result as soon as it starts: the status is busy alone, then 0x00 once
  // its 100 microseconds are over.
  chip.send(erase(5));
  EXPECT_EQ(chip.status(), kStatusBusy);
  chip.now += 100;
  EXPECT_EQ(chip.status(), 0x00);
}

TEST(ChipModelCrc, FailsOverAWrongImage) {
  Chip chip;
  storeChecksumOfBlankImage(chip.model);
  // One cleared bit in the middle of the image is enough to fail. The default configuration has no
  // CRC busy time, so the result can be read at once.
  chip.model.flash()[70000] = 0xFE;
  chip.enable();
  chip.send(kCrc);
  EXPECT_EQ(chip.status(), kStatusCrcFailed);

  chip.model.flash()[70000] = 0xFF;
  chip.send(kCrc);
  EXPECT_EQ(chip.status(), kStatusCrcPassed);
  chip.model.flash()[kFlashSize - 1] = 0x78;  // the stored checksum itself is wrong
  chip.send(kCrc);
  EXPECT_EQ(chip.status(), kStatusCrcFailed);
  EXPECT_EQ(chip.record().crcPassed, 1);
  EXPECT_EQ(chip.record().crcFailed, 2);
}

TEST(ChipModelCrc, ForcedFailuresComeFirst) {
  // The image is correct, so the first two failures come from the setting alone and the third run
  // shows the real result.
  Chip chip({.crcFailures = 2});
  storeChecksumOfBlankImage(chip.model);
  chip.enable();
  std::vector<int> results;
  for (int i = 0; i < 3; ++i) {
    chip.send(kCrc);
    results.push_back(chip.status());
  }
  EXPECT_EQ(results, (std::vector<int>{kStatusCrcFailed, kStatusCrcFailed, kStatusCrcPassed}));
}

// Presets fill from offset 0; what they leave out reads as erased.
TEST(ChipModelNvr, PresetsAreReadBackAndTheRestIsErased) {
  Chip chip({.nvr = {0x12, 0x34}, .lockBits = {0x00}});
  chip.enable();
  EXPECT_EQ(chip.send({0xF2, 0x00, 0x01, 0xFF}), (Bytes{0xF2, 0x00, 0x01, 0x34}));
  EXPECT_EQ(chip.send({0xF2, 0x00, 0x02, 0xFF}), (Bytes{0xF2, 0x00, 0x02, 0xFF}));
  EXPECT_EQ(chip.send({0xF1, 0x00, 0xFF, 0xFF}), (Bytes{0xF1, 0x00, 0xFF, 0x00}));
  EXPECT_EQ(chip.send({0xF1, 0x08, 0xFF, 0xFF}), (Bytes{0xF1, 0x08, 0xFF, 0xFF}));
}

TEST(ChipModelNvr, WriteAndReadNvrAndLockBits) {
  Chip chip;
  chip.model.lockBits()[3] = 0x7F;
  chip.enable();
  EXPECT_EQ(chip.send({0xFE, 0x00, 0x10, 0x01}), (Bytes{0xFE, 0x00, 0x10, 0x01}));
  EXPECT_EQ(chip.model.nvr()[0x10], 0x01);
  EXPECT_EQ(chip.send({0xF2, 0x00, 0x10, 0xFF}), (Bytes{0xF2, 0x00, 0x10, 0x01}));
  EXPECT_EQ(chip.send({0xF2, 0x00, 0xFF, 0xFF}), (Bytes{0xF2, 0x00, 0xFF, 0xFF}));
  EXPECT_EQ(chip.send({0xF1, 0x03, 0xFF, 0xFF}), (Bytes{0xF1, 0x03, 0xFF, 0x7F}));
  EXPECT_TRUE(chip.record().misuse.empty());

  // Offset 9 lies outside the lock bits: it reads as 0xFF and is recorded. The second misuse is
  // the NVR write at offset 5, while the write at 0x10 above passed without one.
  EXPECT_EQ(chip.send({0xF1, 0x09, 0xFF, 0xFF}), (Bytes{0xF1, 0x09, 0xFF, 0xFF}));
  chip.send({0xFE, 0x00, 0x05, 0x00});
  EXPECT_EQ(chip.record().misuse.size(), 2u);
}

TEST(ChipModelNvr, WrongFillBytesAreRecorded) {
  Chip chip;
  chip.enable();
  EXPECT_EQ(chip.send({0x0B, 0x01, 0x00, 0x00}), (Bytes{0x0B, 0x01, 0x00, 0x00}));
  EXPECT_TRUE(anyMisuseContains(chip.record(), "byte 2 should be ff"));
}

struct FaultCase {
  const char* name;
  Frame frame;
  FaultKind kind;
  Bytes normal;  // the answer to a frame the fault does not hit
  Bytes hit;     // the answer to the frame it hits
  // Expected delay of the hit answer only; the others must come at once.
  uint32_t delayUs;
  // The status one hour later, which tells an endless busy state from one that ends.
  int statusLongAfter;
};

class ChipModelFaults : public testing::TestWithParam<FaultCase> {};

// The fault hits the second of three equal frames only.
TEST_P(ChipModelFaults, ChangesTheAnswerOfTheFramesItHits) {
  const FaultCase& c = GetParam();
  // The fault is matched by the first byte of the frame. `lateMs` is set for each kind, but only
  // Late turns it into a delay, 700 ms = 700000 microseconds; the other cases expect 0.
  Chip chip(
      {.faults = {{.command = c.frame[0], .first = 2, .count = 1, .kind = c.kind, .lateMs = 700}}});
  chip.enable();
  const Output first = chip.model.receive(c.frame, chip.now);
  const Output second = chip.model.receive(c.frame, chip.now);
  const Output third = chip.model.receive(c.frame, chip.now);
  EXPECT_EQ(first.bytes, c.normal);
  EXPECT_EQ(first.delayUs, 0u);
  EXPECT_EQ(second.bytes, c.hit);
  EXPECT_EQ(second.delayUs, c.delayUs);
  EXPECT_EQ(third.bytes, c.normal);
  EXPECT_EQ(chip.record().hungUp, c.kind == FaultKind::HangUp);
  chip.now += 3600000000ULL;
  // For the state-poll case this is the fourth poll, which the fault no longer hits, so it reads
  // 0.
  EXPECT_EQ(chip.status(), c.statusLongAfter);
}

// The bytes 04 00 01 02 all differ, so a cut or changed answer shows which part of the frame is
// left.
const Frame kSram = writeSram(1, 0x02);

// Corrupt inverts the last byte, 0x02 to 0xFD, and Extra appends one byte. StuckBusy depends on
// the command: on a state poll it changes that one answer, on an erase the echo is normal and the
// chip stays busy.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ChipModelFaults,
    testing::Values(
        FaultCase{"NoAnswer", kSram, FaultKind::NoAnswer, bytesOf(kSram), {}, 0, 0},
        FaultCase{"Short", kSram, FaultKind::Short, bytesOf(kSram), {0x04, 0x00}, 0, 0},
        FaultCase{
            "Corrupt", kSram, FaultKind::Corrupt, bytesOf(kSram), {0x04, 0x00, 0x01, 0xFD}, 0, 0},
        FaultCase{
            "Extra", kSram, FaultKind::Extra, bytesOf(kSram), {0x04, 0x00, 0x01, 0x02, 0x5A}, 0, 0},
        FaultCase{"Late", kSram, FaultKind::Late, bytesOf(kSram), bytesOf(kSram), 700000, 0},
        FaultCase{"StuckBusyState",
                  kState,
                  FaultKind::StuckBusy,
                  bytesOf(kState),
                  {0x7F, 0xFE, 0x00, 0x08},
                  0,
                  0},
        FaultCase{"StuckBusyErase", erase(4), FaultKind::StuckBusy, bytesOf(erase(4)),
                  bytesOf(erase(4)), 0, kStatusBusy},
        // The model only records it; closing the line is PtyChip's part.
        FaultCase{"HangUp", kSram, FaultKind::HangUp, bytesOf(kSram), {}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChipModelFaultCounting, FramesStillActAndAreCountedOverResets) {
  Chip chip({.faults = {{.command = 0x0B, .first = 1, .count = 0, .kind = FaultKind::NoAnswer},
                        {.command = 0xAC, .first = 2, .count = 1, .kind = FaultKind::Short}}});
  chip.model.flash()[kSectorSize] = 0x00;
  chip.enable();
  EXPECT_TRUE(chip.send(erase(1)).empty());
  EXPECT_EQ(chip.model.flash()[kSectorSize], 0xFF) << "an unanswered erase still erases";
  EXPECT_TRUE(chip.send(erase(2)).empty()) << "count 0 hits every frame from first on";

  chip.restart();
  // Faults count frames over the model's life, so the restart does not begin again at one. The
  // answer is cut but the enable takes effect, and `enable()` could not be used here because it
  // insists on the full echo.
  EXPECT_EQ(chip.send(kEnable), (Bytes{0xAC, 0x53})) << "the second enable of the model's life";
  EXPECT_TRUE(chip.model.interfaceEnabled());
  chip.send(kEnable);
}

TEST(ChipModelFaultCounting, StuckBusyEndsWithARestart) {
  Chip chip({.faults = {{.command = 0x20, .kind = FaultKind::StuckBusy}}});
  chip.enable();
  chip.send(flashFromSram(0));
  // One hour, far beyond an ordinary job, so only the restart can clear the busy status.
  chip.now += 3600000000ULL;
  EXPECT_EQ(chip.status(), kStatusBusy);
  chip.restart();
  chip.enable();
  EXPECT_EQ(chip.status(), 0x00);
}

TEST(ChipModelReceive, KeepsDelayedAnswersApartInFrameOrder) {
  Chip chip({.faults = {{.command = 0x7F, .kind = FaultKind::Late, .lateMs = 50}}});
  chip.enable();
  Bytes input;
  for (const Frame& f : {writeSram(0, 1), kState, writeSram(1, 2), continueWrite(3, 4, 5)})
    input.insert(input.end(), f.begin(), f.end());
  const std::vector<Output> outputs = chip.model.receiveEach(input, chip.now);
  // Four frames give three outputs: answers without delay that follow each other are joined, so
  // the last output holds two echoes, 8 bytes. The late one stands alone and keeps its place
  // between them.
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0].bytes, bytesOf(writeSram(0, 1)));
  EXPECT_EQ(outputs[1].delayUs, 50000u);
  EXPECT_EQ(outputs[1].bytes, bytesOf(kState));
  EXPECT_EQ(outputs[2].delayUs, 0u);
  EXPECT_EQ(outputs[2].bytes.size(), 8u);
}

}  // namespace
}  // namespace sim
