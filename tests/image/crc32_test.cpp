/*
 * Checks computeCrc32() against fixed values and against a bit-by-bit version kept here, then the
 * helpers that reverse bits and bytes. The checksum starts at 0xFFFFFFFF and is not inverted at
 * the end, so no bytes at all give 0xFFFFFFFF.
 */
#include "image/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

struct CheckValue {
  const char* name;
  std::vector<uint8_t> input;
  uint32_t expected;
};

std::vector<uint8_t> ascii(const std::string& text) {
  return {text.begin(), text.end()};
}

// CRC-32/MPEG-2 the slow way, one bit at a time, most significant bit first.
uint32_t bitwiseCrc32Mpeg2(const std::vector<uint8_t>& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= uint32_t{b} << 24;
    for (int bit = 0; bit < 8; ++bit) {
      // The top bit decides before the shift drops it. For the single byte 0xFF, the step above
      // leaves 0x00FFFFFF; eight shifts then meet no 1 at the top and give 0xFFFFFF00, as in the
      // table below.
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
  }
  return crc;
}

TEST(Crc32, PublishedCheckValues) {
  // The blank image is 131068 bytes long: 128 KB less the four bytes of the checksum.
  const std::vector<CheckValue> cases = {
      {"no bytes", {}, 0xFFFFFFFFu},
      {"0x00", {0x00}, 0x4E08BFB4u},
      {"0xFF", {0xFF}, 0xFFFFFF00u},
      {"abc", ascii("abc"), 0x9B73448Cu},
      {"123456789", ascii("123456789"), 0x0376E6E7u},
      {"blank image", std::vector<uint8_t>(131068, 0xFF), 0x249E4679u},
  };
  for (const CheckValue& c : cases) {
    EXPECT_EQ(computeCrc32(c.input.data(), c.input.size()), c.expected) << c.name;
  }
}

// Every table entry takes part over enough random data; a wrong entry or a
// wrong shift shows up as a mismatch with the bit-by-bit definition.
TEST(Crc32, MatchesBitwiseDefinitionOnRandomData) {
  // The fixed seed gives the same bytes on every run, so a mismatch can be repeated.
  std::mt19937 random(20240611);
  for (size_t length : {1u, 2u, 3u, 7u, 64u, 4096u}) {
    std::vector<uint8_t> bytes(length);
    for (uint8_t& b : bytes)
      b = static_cast<uint8_t>(random());
    EXPECT_EQ(computeCrc32(bytes.data(), bytes.size()), bitwiseCrc32Mpeg2(bytes))
        << "length " << length;
  }
}

TEST(Crc32, ReflectBitsReversesEachWidth) {
  EXPECT_EQ(reflectBits<uint8_t>(0x01), 0x80);
  // 0x12 is 00010010, which read backwards is 01001000, or 0x48.
  EXPECT_EQ(reflectBits<uint8_t>(0x12), 0x48);
  EXPECT_EQ(reflectBits<uint8_t>(0xF0), 0x0F);
  EXPECT_EQ(reflectBits<uint32_t>(0x00000001u), 0x80000000u);
  EXPECT_EQ(reflectBits<uint32_t>(0x12345678u), 0x1E6A2C48u);
  // Turns the reflected form of the CRC-32 polynomial into the one bitwiseCrc32Mpeg2() uses.
  EXPECT_EQ(reflectBits<uint32_t>(0xEDB88320u), 0x04C11DB7u);
}

TEST(Crc32, ByteSwap32ReversesBytes) {
  EXPECT_EQ(byteSwap32(0x12345678u), 0x78563412u);
  EXPECT_EQ(byteSwap32(0x249E4679u), 0x79469E24u);
  EXPECT_EQ(byteSwap32(0x000000FFu), 0xFF000000u);
}

}  // namespace
