#include "sim/chip/crc32_mpeg2.h"

namespace sim {
namespace {
constexpr uint32_t kPolynomial = 0x04C11DB7;
constexpr uint32_t kInitial = 0xFFFFFFFF;
constexpr uint32_t kTopBit = 0x80000000;
}  // namespace

// Bit by bit on purpose: a second, independent computation of the checksum
// that the tool stores, so a wrong table or reflection there shows up here.
uint32_t crc32Mpeg2(std::span<const uint8_t> bytes) {
  uint32_t crc = kInitial;
  for (uint8_t b : bytes) {
    crc ^= static_cast<uint32_t>(b) << 24;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & kTopBit) ? (crc << 1) ^ kPolynomial : crc << 1;
  }
  return crc;
}

void storeChecksum(std::span<uint8_t> flash) {
  const size_t at = flash.size() - 4;
  const uint32_t crc = crc32Mpeg2(flash.first(at));
  for (size_t i = 0; i < 4; ++i)
    flash[at + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

}  // namespace sim
