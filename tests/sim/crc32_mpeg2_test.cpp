#include "sim/chip/crc32_mpeg2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace sim {
namespace {

struct CheckValue {
  std::vector<uint8_t> input;
  uint32_t crc;
};

TEST(Crc32Mpeg2, PublishedCheckValues) {
  const std::string digits = "123456789";
  const std::vector<CheckValue> cases = {
      {{}, 0xFFFFFFFF},
      {{0x00}, 0x4E08BFB4},
      {{0xFF}, 0xFFFFFF00},
      {{'a', 'b', 'c'}, 0x9B73448C},
      {{digits.begin(), digits.end()}, 0x0376E6E7},
      {std::vector<uint8_t>(131068, 0xFF), 0x249E4679},
  };
  for (const CheckValue& c : cases)
    EXPECT_EQ(crc32Mpeg2(c.input), c.crc) << c.input.size() << " bytes";
}

// A blank flash sealed as the tool seals it: the check value of 131068 bytes
// of 0xFF, most significant byte first, in the last four bytes.
TEST(Crc32Mpeg2, StoredChecksumIsTheCheckValueOfAllButTheLastFourBytes) {
  std::vector<uint8_t> flash(131072, 0xFF);
  storeChecksum(flash);
  EXPECT_EQ(std::vector<uint8_t>(flash.end() - 4, flash.end()),
            (std::vector<uint8_t>{0x24, 0x9E, 0x46, 0x79}));
  EXPECT_EQ(std::count(flash.begin(), flash.end() - 4, 0xFF), 131068);
}

}  // namespace
}  // namespace sim
