#include <algorithm>
#include <array>
#include <span>
#include <stdexcept>

#include "console/status_line.h"
#include "programmer/chip_programmer.h"

namespace {

// Continue-write carries this many data bytes per frame.
constexpr size_t kBytesPerContinueWrite = 3;

bool isBlank(uint8_t byte) {
  return byte == kBlankByte;
}

}  // namespace

bool ChipProgrammer::writeSRAM(uint16_t address, uint8_t value) {
  if (!canOperate())
    return false;
  return exchangeEcho(command::writeSRAM(address, value));
}

bool ChipProgrammer::continueWrite(const uint8_t* bytes) {
  if (!canOperate())
    return false;
  return exchangeEcho(command::continueWrite(bytes[0], bytes[1], bytes[2]));
}

bool ChipProgrammer::flashFromSRAM(uint8_t sector) {
  if (!canOperate())
    return false;
  setDetail(run_->console, "Flash");
  if (!exchangeThenWaitForFMS(command::flashFromSRAM(sector)))
    return false;
  if (record_ != nullptr && sector < kSectorCount)
    record_->sectorsProgrammed.set(sector);
  return true;
}

bool ChipProgrammer::programSector(const FirmwareImage& image, int sector) {
  if (!canOperate())
    return false;
  // A sector outside the image is a caller's bug, not a chip failure.
  if (sector < 0 || image.size() / kSectorSize <= static_cast<size_t>(sector)) {
    throw std::out_of_range("programSector: sector outside the image");
  }
  const size_t base = static_cast<size_t>(sector) * kSectorSize;
  const auto sectorNumber = static_cast<uint8_t>(sector);
  setSector(run_->console, sector, "Writing");
  const std::span<const uint8_t> bytes = std::span(image).subspan(base, kSectorSize);

  // An erased sector already holds the blank runs at both ends.
  const auto firstIt = std::find_if_not(bytes.begin(), bytes.end(), isBlank);
  if (firstIt == bytes.end())
    return true;
  const auto lastIt = std::find_if_not(bytes.rbegin(), bytes.rend(), isBlank);
  const size_t first = base + static_cast<size_t>(firstIt - bytes.begin());
  const size_t stop = base + static_cast<size_t>(bytes.rend() - lastIt);
  const size_t n = stop - first;
  setAddressDetail(run_->console, static_cast<uint32_t>(first), "SRAM");

  // Lead-in: the bytes before the main run, so that after the main run's
  // single write-SRAM byte the rest divides into whole continue-writes.
  const size_t leadIn = (n - 1) % kBytesPerContinueWrite;
  for (size_t p = first; p < first + leadIn; ++p) {
    if (isBlank(image[p]))
      continue;
    if (!writeSRAM(static_cast<uint16_t>(p - base), image[p]))
      return false;
    if (!flashFromSRAM(sectorNumber))
      return false;
  }

  size_t p = first + leadIn;
  setAddressDetail(run_->console, static_cast<uint32_t>(p), "SRAM");
  if (!writeSRAM(static_cast<uint16_t>(p - base), image[p]))
    return false;
  for (++p; p < stop; p += kBytesPerContinueWrite) {
    const std::array<uint8_t, kBytesPerContinueWrite> chunk{image.at(p), image.at(p + 1),
                                                            image.at(p + 2)};
    if (!continueWrite(chunk.data()))
      return false;
  }
  return flashFromSRAM(sectorNumber);
}
