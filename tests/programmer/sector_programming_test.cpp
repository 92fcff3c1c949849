/*
 * Programs single sectors of a simulated chip through programSector and checks the exact frames
 * sent, the resulting flash and the console text. Each test builds an image, makes its calls while
 * a CapturedOutput is active and finishes the capture before comparing frames or text. The
 * expected frames cover the span from the first to the last non-blank byte: one addressed
 * write-SRAM frame, then continue-writes of three bytes, with lead-in bytes flashed on their own
 * where the length does not fit.
 */
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "console/message.h"
#include "support/chip_fixture.h"

namespace {

using programmer_test::countFrames;
using programmer_test::ExpectedConsole;
using programmer_test::resetConsole;
using programmer_test::SimProgrammer;
using testing_support::CapturedOutput;

// The frames sent, check-state polls left out.
std::vector<CommandFrame> withoutPolls(const std::vector<CommandFrame>& frames) {
  std::vector<CommandFrame> kept;
  for (const CommandFrame& f : frames) {
    if (f[0] != command::kCheckStateCode)
      kept.push_back(f);
  }
  return kept;
}

std::vector<uint8_t> flashSector(SimProgrammer& connection, int sector) {
  const std::vector<uint8_t>& flash = connection.chip.model().flash();
  // Sector 3 starts at 3 * 2048 = 6144. Nothing checks the range here, so the sector must be one
  // the flash holds.
  const auto begin = flash.begin() + sector * static_cast<std::ptrdiff_t>(kSectorSize);
  return {begin, begin + static_cast<std::ptrdiff_t>(kSectorSize)};
}

std::vector<uint8_t> imageSector(const FirmwareImage& image, int sector) {
  const auto begin = image.begin() + sector * static_cast<std::ptrdiff_t>(kSectorSize);
  return {begin, begin + static_cast<std::ptrdiff_t>(kSectorSize)};
}

// One row of the parameterized test. Offsets left out of bytes stay blank in the image. The name
// becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores.
struct SpanCase {
  const char* name;
  int sector;
  std::vector<std::pair<size_t, uint8_t>> bytes;  // offset in the sector, value
  std::vector<CommandFrame> frames;               // without the polls
};

class ProgramSectorSpan : public ::testing::TestWithParam<SpanCase> {};

TEST_P(ProgramSectorSpan, SendsTheSpanAndTheFlashHoldsTheSector) {
  const SpanCase& c = GetParam();
  FirmwareImage image(kFlashSize, kBlankByte);
  for (const auto& [offset, value] : c.bytes)
    image[c.sector * kSectorSize + offset] = value;
  SimProgrammer connection;

  CapturedOutput output;
  const bool programmed = connection.programmer.programSector(image, c.sector);
  output.finish();

  EXPECT_TRUE(programmed);
  EXPECT_EQ(output.err(), "");
  const std::vector<CommandFrame> frames = connection.frames();
  EXPECT_EQ(withoutPolls(frames), c.frames);
  // One poll per flash: the simulated chip is never busy here.
  EXPECT_EQ(countFrames(frames, command::kCheckStateCode),
            countFrames(frames, command::kFlashFromSRAMCode));
  EXPECT_EQ(flashSector(connection, c.sector), imageSector(image, c.sector));
  // The message after << is evaluated only when the expectation fails, so front() is called only
  // on a list that has an entry.
  EXPECT_TRUE(connection.record().misuse.empty()) << connection.record().misuse.front();
}

// In these rows n is the length from the first to the last non-blank byte. A run must be 1 more
// than a multiple of 3 long, so (n - 1) % 3 bytes go ahead as lead-in: for n = 17 that is 1,
// leaving 16 = 1 + 5 * 3. Write-SRAM carries the offset within the sector, high byte first (0x123
// as 0x01, 0x23); only the flash command carries the sector number.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramSectorSpan,
    ::testing::Values(
        SpanCase{"BlankSectorSendsNothing", 7, {}, {}},
        SpanCase{
            "SingleByte", 3, {{0x123, 0x5A}}, {{0x04, 0x01, 0x23, 0x5A}, {0x20, 3, 0xFF, 0xFF}}},
        // n = 16, no lead-in; a blank byte inside the run is sent like any other.
        SpanCase{"SixteenBytes",
                 1,
                 {{0x10, 0x10},
                  {0x11, 0x11},
                  {0x12, 0x12},
                  {0x13, 0x13},
                  {0x14, 0x14},
                  {0x15, 0x15},
                  {0x16, 0x16},
                  {0x17, 0x17},
                  {0x18, 0x18},
                  {0x1A, 0x1A},
                  {0x1B, 0x1B},
                  {0x1C, 0x1C},
                  {0x1D, 0x1D},
                  {0x1E, 0x1E},
                  {0x1F, 0x1F}},
                 {{0x04, 0x00, 0x10, 0x10},
                  {0x80, 0x11, 0x12, 0x13},
                  {0x80, 0x14, 0x15, 0x16},
                  {0x80, 0x17, 0x18, 0xFF},
                  {0x80, 0x1A, 0x1B, 0x1C},
                  {0x80, 0x1D, 0x1E, 0x1F},
                  {0x20, 1, 0xFF, 0xFF}}},
        // n = 17: one lead-in byte, flashed on its own.
        SpanCase{"SeventeenBytes",
                 1,
                 {{0x10, 0xA0},
                  {0x11, 0xA1},
                  {0x12, 0xA2},
                  {0x13, 0xA3},
                  {0x14, 0xA4},
                  {0x15, 0xA5},
                  {0x16, 0xA6},
                  {0x17, 0xA7},
                  {0x18, 0xA8},
                  {0x19, 0xA9},
                  {0x1A, 0xAA},
                  {0x1B, 0xAB},
                  {0x1C, 0xAC},
                  {0x1D, 0xAD},
                  {0x1E, 0xAE},
                  {0x1F, 0xAF},
                  {0x20, 0xB0}},
                 {{0x04, 0x00, 0x10, 0xA0},
                  {0x20, 1, 0xFF, 0xFF},
                  {0x04, 0x00, 0x11, 0xA1},
                  {0x80, 0xA2, 0xA3, 0xA4},
                  {0x80, 0xA5, 0xA6, 0xA7},
                  {0x80, 0xA8, 0xA9, 0xAA},
                  {0x80, 0xAB, 0xAC, 0xAD},
                  {0x80, 0xAE, 0xAF, 0xB0},
                  {0x20, 1, 0xFF, 0xFF}}},
        // n = 3: two lead-in bytes, the blank one skipped.
        SpanCase{"ThreeWithBlankMiddle",
                 2,
                 {{0x40, 0x01}, {0x42, 0x03}},
                 {{0x04, 0x00, 0x40, 0x01},
                  {0x20, 2, 0xFF, 0xFF},
                  {0x04, 0x00, 0x42, 0x03},
                  {0x20, 2, 0xFF, 0xFF}}},
        // n = 4 at the very end of the flash: the last continue-write ends
        // exactly at the last byte.
        SpanCase{"FourAtTheEnd",
                 63,
                 {{2044, 0xC0}, {2045, 0xC1}, {2046, 0xC2}, {2047, 0xC3}},
                 {{0x04, 0x07, 0xFC, 0xC0}, {0x80, 0xC1, 0xC2, 0xC3}, {0x20, 63, 0xFF, 0xFF}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every byte of the sector non-blank at both ends, some blank inside.
FirmwareImage imageWithFullSector(int sector) {
  FirmwareImage image(kFlashSize, kBlankByte);
  for (size_t i = 0; i < kSectorSize; ++i) {
    // Byte 0 gets 1 and byte 2047 gets 0xFA (the low byte of 14330), so the span is the full
    // sector; a blank end would change the frame counts below. Blanks fall at 100, 351 and so on,
    // and also where the formula itself gives 0xFF, as at i = 146 (1023 = 0x3FF).
    image[sector * kSectorSize + i] = static_cast<uint8_t>(i % 251 == 100 ? 0xFF : i * 7 + 1);
  }
  return image;
}

// Here n = 2048, and 2047 % 3 = 1 gives one lead-in byte. The other 2047 bytes take one write-SRAM
// and 2046 / 3 = 682 continue-writes. Each part has its own flash command: 2 + 682 + 2 = 686
// frames.
TEST(ProgramSector, FullSectorTakesOneLeadInAndSixHundredEightyTwoContinueWrites) {
  const int sector = 9;
  const FirmwareImage image = imageWithFullSector(sector);
  SimProgrammer connection;

  CapturedOutput output;
  EXPECT_TRUE(connection.programmer.programSector(image, sector));
  output.finish();
  EXPECT_EQ(output.err(), "");

  const std::vector<CommandFrame> frames = withoutPolls(connection.frames());
  EXPECT_EQ(countFrames(frames, command::kWriteSRAMCode), 2u);
  EXPECT_EQ(countFrames(frames, command::kContinueWriteCode), 682u);
  EXPECT_EQ(countFrames(frames, command::kFlashFromSRAMCode), 2u);
  // Ends the test on a wrong count, since frames[685] below could otherwise read past the end.
  ASSERT_EQ(frames.size(), 686u);
  EXPECT_EQ(frames[0], (CommandFrame{0x04, 0x00, 0x00, image[sector * kSectorSize]}));
  EXPECT_EQ(frames[1], (CommandFrame{0x20, sector, 0xFF, 0xFF}));
  EXPECT_EQ(frames[2], (CommandFrame{0x04, 0x00, 0x01, image[sector * kSectorSize + 1]}));
  EXPECT_EQ(frames[685], (CommandFrame{0x20, sector, 0xFF, 0xFF}));
  EXPECT_EQ(flashSector(connection, sector), imageSector(image, sector));
}

TEST(ProgramSector, StatusLineFollowsTheSteps) {
  FirmwareImage image(kFlashSize, kBlankByte);
  const int sector = 4;
  // This is 0x2010, or 8208 of 131072 flash bytes: 6.26%. The 17 bytes split into a lead-in at
  // 0x2010 and a main run at 0x2011.
  const size_t first = sector * kSectorSize + 0x010;
  for (size_t i = 0; i < 17; ++i)
    image[first + i] = static_cast<uint8_t>(i);
  SimProgrammer connection;
  resetConsole(connection.console);

  CapturedOutput output;
  EXPECT_TRUE(connection.programmer.programSector(image, sector));
  output.finish();

  // The first line shows the start of the sector, the later ones the address that the write-SRAM
  // frame loads. The five continue-writes add no line of their own.
  ExpectedConsole expected;
  expected.shows("  6.25% Sector  4/63 addr=0x002000 ", "Writing ")
      .shows("  6.26% Sector  4/63 addr=0x002010 ", "Writing SRAM")
      .shows("  6.26% Sector  4/63 addr=0x002010 ", "Writing Flash")
      .shows("  6.26% Sector  4/63 addr=0x002010 ", "Writing (Waiting for FMS)")
      .shows("  6.26% Sector  4/63 addr=0x002011 ", "Writing SRAM")
      .shows("  6.26% Sector  4/63 addr=0x002011 ", "Writing Flash")
      .shows("  6.26% Sector  4/63 addr=0x002011 ", "Writing (Waiting for FMS)");
  EXPECT_EQ(output.out(), expected.out);
  EXPECT_EQ(output.err(), "");
}

TEST(ProgramSector, EchoFailureInMidSectorStopsTheSector) {
  const int sector = 9;
  const FirmwareImage image = imageWithFullSector(sector);
  sim::ChipConfig config;
  // Hits the third continue-write, when the lead-in is already flashed and the main run is partly
  // sent.
  config.faults = {{0x80, 3, 1, sim::FaultKind::Corrupt}};
  SimProgrammer connection(config);
  resetConsole(connection.console);

  CapturedOutput output;
  EXPECT_FALSE(connection.programmer.programSector(image, sector));
  output.finish();

  const std::vector<CommandFrame> frames = withoutPolls(connection.frames());
  // Lead-in write and flash, main-run write, three continue-writes; no more.
  ASSERT_EQ(frames.size(), 6u);
  // The last frame sent is the one whose echo was wrong, so it was neither repeated nor followed
  // by a flash command.
  const CommandFrame failed = frames.back();
  EXPECT_EQ(failed[0], command::kContinueWriteCode);
  // The right echo is the frame itself; the corrupted one has byte 3 inverted. This frame carries
  // bytes 8 to 10 of the sector, 0x39 0x40 0x47, so the echo ends in 0x47 ^ 0xFF = 0xB8.
  Response received = failed;
  received[3] ^= 0xFF;
  std::string report = "Response: ";
  appendHexBytes(report, received);
  report += "\nExpected: ";
  appendHexBytes(report, failed);
  report += "\n\n";
  ExpectedConsole expected;
  expected.shows(" 14.06% Sector  9/63 addr=0x004800 ", "Writing ")
      .shows(" 14.06% Sector  9/63 addr=0x004800 ", "Writing SRAM")
      .shows(" 14.06% Sector  9/63 addr=0x004800 ", "Writing Flash")
      .shows(" 14.06% Sector  9/63 addr=0x004800 ", "Writing (Waiting for FMS)")
      .shows(" 14.06% Sector  9/63 addr=0x004801 ", "Writing SRAM")
      .message(1, report);
  EXPECT_EQ(output.out(), expected.out);
  EXPECT_EQ(output.err(), expected.err);
}

TEST(ProgramSector, SectorPastTheImageEndIsAPreconditionViolation) {
  SimProgrammer connection;
  // Sectors 0 and 1 are whole, but sector 2 has only its first two bytes. They are 0x00, so the
  // sector does not count as blank.
  const FirmwareImage shortImage(2 * kSectorSize + 2, 0x00);
  CapturedOutput output;
  EXPECT_THROW(connection.programmer.programSector(shortImage, 2), std::out_of_range);
  EXPECT_THROW(connection.programmer.programSector(shortImage, -1), std::out_of_range);
  output.finish();
  // Polls are not filtered out here: the range must be checked before anything at all goes to the
  // chip.
  EXPECT_TRUE(connection.frames().empty());
}

}  // namespace
