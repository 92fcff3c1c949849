#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/message.h"
#include "support/chip_fixture.h"

namespace {

using programmer_test::countFrames;
using programmer_test::ExpectedConsole;
using programmer_test::kAtStart;
using programmer_test::resetConsole;
using programmer_test::SimProgrammer;
using testing_support::CapturedOutput;

// How long the programmer waits for an answer that does not come.
constexpr uint64_t kResponseBudgetUs = 500000;

TEST(EraseChip, ErasesTheFlashAndEndsWithTheEcho) {
  sim::ChipConfig config;
  config.eraseBusyUs = 200000;
  SimProgrammer connection(config);
  std::vector<uint8_t>& flash = connection.chip.model().flash();
  std::fill(flash.begin(), flash.end(), 0x00);
  resetConsole(connection.console);

  CapturedOutput output;
  EXPECT_TRUE(connection.programmer.eraseChip());
  output.finish();

  // No wait for the state machine, however long the erase takes.
  EXPECT_EQ(connection.frames(), (std::vector<CommandFrame>{{0x0A, 0x00, 0x00, 0x00}}));
  EXPECT_EQ(output.out(), "\r  0.00% Sector  0/63 addr=0x000000 Erasing chip ");
  EXPECT_EQ(output.err(), "");
  EXPECT_EQ(connection.record().chipErases, 1);
}

TEST(ReadLockBits, ReadsNineBytesAndPrintsThemOnOneLine) {
  SimProgrammer connection;
  std::array<uint8_t, sim::kLockBitsSize>& lockBits = connection.chip.model().lockBits();
  for (size_t i = 0; i < lockBits.size(); ++i)
    lockBits[i] = static_cast<uint8_t>(0xF0 + i);
  resetConsole(connection.console);

  CapturedOutput output;
  EXPECT_TRUE(connection.programmer.readLockBits());
  output.finish();

  std::vector<CommandFrame> expectedFrames;
  for (uint8_t i = 0; i < 9; ++i)
    expectedFrames.push_back({0xF1, i, 0xFF, 0xFF});
  EXPECT_EQ(connection.frames(), expectedFrames);
  ExpectedConsole expected;
  expected.shows(kAtStart, "Reading lock bits ")
      .message(1, "Lock bits: <f0 f1 f2 f3 f4 f5 f6 f7 f8>\n");
  EXPECT_EQ(output.out(), expected.out);
  EXPECT_EQ(output.err(), expected.err);
}

// A chip that stops answering at offset 250: three reads without an answer,
// one report each, then the NVR as far as it was read, 00 for the rest. The
// lock bits are not asked for after that.
TEST(ReadNVR, ReadsGiveUpAfterThreeMissedAnswersInARow) {
  sim::ChipConfig config;
  config.faults = {{0xF2, 251, 0, sim::FaultKind::NoAnswer}};
  SimProgrammer connection(config);
  std::array<uint8_t, sim::kNvrSize>& nvr = connection.chip.model().nvr();
  for (size_t i = 0; i < nvr.size(); ++i)
    nvr[i] = static_cast<uint8_t>(i | 0x01);
  resetConsole(connection.console);
  const uint64_t start = connection.chip.nowUs();

  CapturedOutput output;
  EXPECT_FALSE(connection.programmer.readNVR());
  EXPECT_FALSE(connection.programmer.readLockBits());
  output.finish();

  // Each missed answer waits out the answer's budget of 500 ms.
  EXPECT_EQ(connection.chip.nowUs() - start, 3 * kResponseBudgetUs);

  const std::vector<CommandFrame> frames = connection.frames();
  ASSERT_EQ(frames.size(), 253u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i], (CommandFrame{0xF2, 0x00, static_cast<uint8_t>(i), 0xFF}));
  }
  ExpectedConsole expected;
  expected.shows(kAtStart, "Reading NVR ");
  std::vector<uint8_t> dump(256, 0);
  for (size_t i = 0; i < 250; ++i)
    dump[i] = static_cast<uint8_t>(i | 0x01);
  for (uint8_t i : {250, 251, 252}) {
    std::string report = " Sent: ";
    appendHexBytes(report, command::readNVR(i));
    report += "\nRecvd: <>\n";
    expected.message(1, report);
  }
  expected.message(1, formatDumpLine("NVR: ", dump, '\n'));
  EXPECT_EQ(output.out(), expected.out);
  EXPECT_EQ(output.err(), expected.err);
}

// Missed answers that are not three in a row are reported and read as 00;
// the rest of the table is read all the same.
TEST(ReadNVR, ScatteredMissedAnswersDoNotEndTheRead) {
  sim::ChipConfig config;
  config.faults = {{0xF2, 11, 2, sim::FaultKind::NoAnswer},
                   {0xF2, 14, 2, sim::FaultKind::NoAnswer}};
  SimProgrammer connection(config);
  resetConsole(connection.console);
  const uint64_t start = connection.chip.nowUs();

  CapturedOutput output;
  EXPECT_FALSE(connection.programmer.readNVR());
  output.finish();
  EXPECT_EQ(connection.chip.nowUs() - start, 4 * kResponseBudgetUs);
  EXPECT_EQ(countFrames(connection.frames(), 0xF2), 256u);
  // One report per missed answer.
  size_t reports = 0;
  for (size_t at = output.out().find("Recvd: <>"); at != std::string::npos;
       at = output.out().find("Recvd: <>", at + 1))
    ++reports;
  EXPECT_EQ(reports, 4u);
}

TEST(FormatDumpLine, PrefixDumpAndTerminator) {
  const uint8_t one[] = {0x0A};
  EXPECT_EQ(formatDumpLine("NVR: ", one, '\n'), "NVR: <0a>\n");
  // An empty span still prints its brackets, and the terminator is whatever the caller passes.
  EXPECT_EQ(formatDumpLine("Lock bits: ", {}, ';'), "Lock bits: <>;");
}

// CRC-16/AUG-CCITT: polynomial 0x1021, initial value 0x1D0F, no reflection.
uint16_t crc16AugCcitt(std::span<const uint8_t> bytes) {
  uint16_t crc = 0x1D0F;
  for (uint8_t b : bytes) {
    crc ^= static_cast<uint16_t>(b << 8);
    for (int bit = 0; bit < 8; ++bit) {
      // The shift is done in int, so the cast is what drops the bit pushed past the sixteenth.
      crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

TEST(NvrTemplate, HoldsItsFieldsAndTheirChecksum) {
  const std::vector<std::pair<size_t, std::vector<uint8_t>>> fields = {
      {16, {0x01, 0x80, 0x00, 0x15, 0x0D, 0x1B, 0x78, 0x20, 0x01, 0x00, 0x20, 0x00, 0x40}},
      {49, {0x15, 0x11}},
      {126, {0xFD, 0x9C}}};
  std::array<uint8_t, 256> expected;
  // Bytes outside the listed fields must be FF, so a stray value anywhere in the template fails
  // the comparison.
  expected.fill(0xFF);
  for (const auto& [offset, values] : fields) {
    std::copy(values.begin(), values.end(), expected.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  EXPECT_EQ(nvrTemplate, expected);
  // The sum covers offsets 16 to 125 and is stored at 126 and 127, high byte first. A change to
  // any template byte in that range needs those two bytes and this constant worked out again.
  EXPECT_EQ(crc16AugCcitt(std::span(nvrTemplate).subspan(16, 110)), 0xFD9C);
}

TEST(WriteNVR, WritesOffsetsNineToTheEndWaitingBeforeEach) {
  SimProgrammer connection;
  resetConsole(connection.console);

  CapturedOutput output;
  EXPECT_TRUE(connection.programmer.writeNVR());
  output.finish();

  std::vector<CommandFrame> writes;
  for (const CommandFrame& f : connection.frames()) {
    if (f[0] == command::kWriteNVRCode)
      writes.push_back(f);
  }
  ASSERT_EQ(writes.size(), 247u);
  EXPECT_EQ(writes.front(), (CommandFrame{0xFE, 0x00, 0x09, 0xFF}));
  EXPECT_EQ(writes[16 - 9], (CommandFrame{0xFE, 0x00, 0x10, 0x01}));
  EXPECT_EQ(writes.back(), (CommandFrame{0xFE, 0x00, 0xFF, 0xFF}));
  const std::vector<CommandFrame> frames = connection.frames();
  EXPECT_EQ(countFrames(frames, command::kCheckStateCode), 248u);
  EXPECT_EQ(frames.front()[0], command::kCheckStateCode);
  EXPECT_EQ(frames.back()[0], command::kCheckStateCode);
  EXPECT_EQ(output.err(), "");
  for (size_t i = 9; i < 256; ++i)
    EXPECT_EQ(connection.chip.model().nvr()[i], nvrTemplate[i]) << "offset " << i;
  EXPECT_TRUE(connection.record().misuse.empty()) << connection.record().misuse.front();
}

TEST(WriteNVR, ABadEchoFailsTheWriteButTheRestIsStillSent) {
  sim::ChipConfig config;
  config.faults = {{0xFE, 5, 1, sim::FaultKind::Corrupt}};
  SimProgrammer connection(config);
  resetConsole(connection.console);

  CapturedOutput output;
  EXPECT_FALSE(connection.programmer.writeNVR());
  output.finish();

  EXPECT_EQ(countFrames(connection.frames(), command::kWriteNVRCode), 247u);
  // Offset 13 was the fifth write; its template byte is FF.
  const std::string report = "Response: <fe 00 0d 00>\nExpected: <fe 00 0d ff>\n\n";
  EXPECT_NE(output.out().find(report), std::string::npos);
  EXPECT_EQ(output.out().find(report), output.out().rfind(report)) << "reported more than once";
}

}  // namespace
