#include "image/crc32.h"

#include <array>

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;  // 0x04C11DB7, bit-reversed
constexpr uint32_t kInitialValue = 0xFFFFFFFFu;
constexpr int kTableSize = 256;
constexpr int kBitsPerByte = 8;

constexpr std::array<uint32_t, kTableSize> makeTable() {
  std::array<uint32_t, kTableSize> table{};
  for (int i = 0; i < kTableSize; ++i) {
    uint32_t c = static_cast<uint32_t>(i);
    for (int bit = 0; bit < kBitsPerByte; ++bit) {
      c = (c & 1u) ? (c >> 1) ^ kPolynomial : c >> 1;
    }
    table[static_cast<size_t>(i)] = c;
  }
  return table;
}

constexpr std::array<uint32_t, kTableSize> kTable = makeTable();

static_assert(kTable[1] == 0x77073096u && kTable[255] == 0x2D02EF8Du);

}  // namespace

// The reflected table runs the CRC least significant bit first; reflecting each
// input byte and the result turns it into the most-significant-first CRC the
// chip computes over its flash.
uint32_t computeCrc32(const uint8_t* data, size_t length) {
  uint32_t crc = kInitialValue;
  for (size_t i = 0; i < length; ++i) {
    crc = kTable[(reflectBits(data[i]) ^ crc) & 0xFFu] ^ (crc >> 8);
  }
  return reflectBits(crc);
}
