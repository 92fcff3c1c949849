#include "sim/board/flash_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kNowUs = 1000;

// A flash whose every byte tells its offset apart from its neighbours'.
Bytes pattern() {
  Bytes bytes(kFlashSize);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(i * 7 + i / kSectorSize);
  return bytes;
}

Bytes sector(const Bytes& flash, size_t number) {
  const auto begin = flash.begin() + static_cast<std::ptrdiff_t>(number * kSectorSize);
  return Bytes(begin, begin + kSectorSize);
}

// A chip restarted and enabled, holding what the store held.
struct StoredChip {
  explicit StoredChip(const std::string& path) {
    ok = openFlashStore(path, store, loaded, error);
    model.flash() = loaded;
    model.setResetLevel(1, kNowUs);
    model.setResetLevel(0, kNowUs);
    send({0xAC, 0x53, 0xAA, 0x55});
  }
  void send(const Frame& frame) { model.receive(frame, kNowUs); }

  ChipModel model;
  FlashStore store;
  Bytes loaded;
  std::string error;
  bool ok = false;
};

class FlashStoreTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  std::string storeWith(const Bytes& bytes) {
    return dir_.write("flash.img", std::string(bytes.begin(), bytes.end()));
  }
  testing_support::TempDir dir_{"flash-store"};
};

// Only the sectors that an erase or a program touched are written, each as
// the chip holds it, and at the call after the frame: nothing waits for the
// end.
TEST_F(FlashStoreTest, WritesThroughTheSectorsErasedAndProgrammedOnly) {
  const Bytes before = pattern();
  const std::string path = storeWith(before);
  StoredChip chip(path);
  ASSERT_TRUE(chip.ok) << chip.error;
  EXPECT_EQ(chip.loaded, before);

  chip.send({0x0B, 3, 0xFF, 0xFF});  // erase sector 3
  std::string error;
  ASSERT_TRUE(writeThrough(chip.store, chip.model, error)) << error;
  Bytes stored = testing_support::readBytes(path);
  EXPECT_EQ(sector(stored, 3), Bytes(kSectorSize, 0xFF));
  EXPECT_EQ(chip.store.sectorWrites, 1u);

  chip.send({0x04, 0x00, 0x10, 0x00});  // SRAM byte 0x10 := 0
  chip.send({0x20, 5, 0xFF, 0xFF});     // flash sector 5 from SRAM
  ASSERT_TRUE(writeThrough(chip.store, chip.model, error)) << error;
  ASSERT_TRUE(writeThrough(chip.store, chip.model, error)) << "nothing new: nothing written";
  EXPECT_EQ(chip.store.sectorWrites, 2u);

  stored = testing_support::readBytes(path);
  ASSERT_EQ(stored.size(), kFlashSize);
  EXPECT_EQ(stored, chip.model.flash());
  EXPECT_EQ(stored[5 * kSectorSize + 0x10], 0);
  for (size_t s = 0; s < kSectorCount; ++s) {
    if (s != 3 && s != 5) {
      EXPECT_EQ(sector(stored, s), sector(before, s)) << "sector " << s;
    }
  }
}

TEST_F(FlashStoreTest, AChipEraseWritesTheWholeFlash) {
  const std::string path = storeWith(pattern());
  StoredChip chip(path);
  ASSERT_TRUE(chip.ok) << chip.error;
  chip.send({0x0B, 9, 0xFF, 0xFF});
  chip.send({0x0A, 0x00, 0x00, 0x00});
  std::string error;
  ASSERT_TRUE(writeThrough(chip.store, chip.model, error)) << error;
  EXPECT_EQ(testing_support::readBytes(path), Bytes(kFlashSize, 0xFF));
  EXPECT_EQ(chip.store.sectorWrites, kSectorCount);
}

// A store the flash does not fit in, or none at all, is refused with the
// reason: the chip never starts on a flash it made up.
TEST_F(FlashStoreTest, RefusesAStoreThatCannotHoldTheFlash) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const Bytes small(kFlashSize - 1, 0xFF);
  const std::vector<Case> cases = {
      {storeWith(small), "holds 131071 bytes, not the flash's 131072"},
      {dir_.file("missing.img"), "cannot open"},
  };
  for (const Case& c : cases) {
    FlashStore store;
    Bytes flash;
    std::string error;
    EXPECT_FALSE(openFlashStore(c.path, store, flash, error)) << c.path;
    EXPECT_NE(error.find(c.path + ": "), std::string::npos) << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace sim
