#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "console/message.h"
#include "console/status_line.h"
#include "programmer/chip_programmer.h"
#include "sysio/standard_descriptors.h"

namespace {

constexpr size_t kNvrSize = 256;
constexpr size_t kLockBitsSize = 9;
// NVR offsets below this hold factory data that is never rewritten.
constexpr size_t kFirstWritableNvrOffset = 9;
// A chip that missed this many answers in a row has stopped answering: the
// rest of the reads would only add a report each.
constexpr int kMaxMissedReadsInARow = 3;

constexpr std::array<uint8_t, kNvrSize> makeNvrTemplate() {
  std::array<uint8_t, kNvrSize> t{};
  t.fill(0xFF);
  constexpr std::array<uint8_t, 13> kAt16{0x01, 0x80, 0x00, 0x15, 0x0D, 0x1B, 0x78,
                                          0x20, 0x01, 0x00, 0x20, 0x00, 0x40};
  for (size_t i = 0; i < kAt16.size(); ++i)
    t[16 + i] = kAt16[i];
  t[49] = 0x15;
  t[50] = 0x11;
  // CRC-16/AUG-CCITT of offsets 16 to 125, high byte first.
  t[126] = 0xFD;
  t[127] = 0x9C;
  return t;
}

}  // namespace

const std::array<uint8_t, 256> nvrTemplate = makeNvrTemplate();

std::string formatDumpLine(const char* prefix, std::span<const uint8_t> bytes, char terminator) {
  std::string line = prefix;
  appendHexBytes(line, bytes);
  line += terminator;
  return line;
}

bool ChipProgrammer::eraseChip() {
  if (!canOperate())
    return false;
  setSector(run_->console, 0, "Erasing chip");
  // The erase is not waited for: the operation ends with the echo.
  return exchangeEcho(command::kEraseChip);
}

bool ChipProgrammer::readValueTable(const char* stage, const char* dumpPrefix,
                                    CommandFrame (*frameFor)(uint8_t), std::span<uint8_t> values) {
  // After a chip that gave up, the next table is not even asked for.
  if (!canOperate() || missedReadsInARow_ >= kMaxMissedReadsInARow)
    return false;
  std::fill(values.begin(), values.end(), 0);
  setStage(run_->console, stage);
  bool allRead = true;
  // A short read is reported and reads as 0; the rest is read all the same,
  // unless the chip has stopped answering.
  for (size_t i = 0; i < values.size() && missedReadsInARow_ < kMaxMissedReadsInARow; ++i) {
    Response response{};
    if (exchangeValue(frameFor(static_cast<uint8_t>(i)), response)) {
      values[i] = response[kValueByte];
      missedReadsInARow_ = 0;
    } else {
      allRead = false;
      ++missedReadsInARow_;
    }
  }
  // Frames held back by a cancellation or a lost line: no table to show.
  if (run_->cancelled() || run_->lineLost)
    return false;
  printMessage(run_->console, formatDumpLine(dumpPrefix, values, '\n'), kStdout);
  return allRead;
}

bool ChipProgrammer::readNVR() {
  std::array<uint8_t, kNvrSize> nvr{};
  return readValueTable("Reading NVR", "NVR: ", command::readNVR, nvr);
}

bool ChipProgrammer::readLockBits() {
  std::array<uint8_t, kLockBitsSize> lockBits{};
  return readValueTable("Reading lock bits", "Lock bits: ", command::readLockBits, lockBits);
}

bool ChipProgrammer::writeNVR() {
  if (!canOperate())
    return false;
  setStage(run_->console, "Writing NVR");
  bool allEchoed = true;
  for (size_t offset = kFirstWritableNvrOffset; offset < kNvrSize; ++offset) {
    // The waits' results are ignored: each write is sent regardless.
    waitForFMS();
    if (!exchangeEcho(command::writeNVR(static_cast<uint8_t>(offset), nvrTemplate[offset]))) {
      allEchoed = false;
    }
  }
  waitForFMS();
  return allEchoed;
}
