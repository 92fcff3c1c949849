/*
 * Builds one image in memory and writes it in three forms: Intel HEX records of the data alone,
 * the full flash contents expected after programming, and a slightly different base. The HEX and
 * the flash come from the same bytes, so they cannot disagree.
 */
#include "reliability/test_firmware.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "sim/chip/chip_model.h"
#include "sim/chip/crc32_mpeg2.h"
#include "support/temp_dir.h"

namespace reliability {
namespace {

// Starts 16 bytes below 0x0800, so the first record ends sector 0 and the other 284 bytes fall in
// sector 1.
constexpr size_t kDataStart = 0x07F0;
constexpr size_t kDataLength = 300;
constexpr size_t kRecordLength = 16;

std::vector<uint8_t> testData() {
  std::vector<uint8_t> data(kDataLength);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 37 + 11);
  return data;
}

// Only the low 16 bits of the address are kept, so data must lie below 0x10000.
std::string hexRecord(size_t address, const uint8_t* bytes, size_t count) {
  std::vector<uint8_t> record;
  record.reserve(count + 5);
  record.push_back(static_cast<uint8_t>(count));
  record.push_back(static_cast<uint8_t>(address >> 8));
  record.push_back(static_cast<uint8_t>(address));
  record.push_back(0x00);  // data record
  for (size_t i = 0; i < count; ++i)
    record.push_back(bytes[i]);
  uint8_t sum = 0;
  for (uint8_t b : record)
    sum = static_cast<uint8_t>(sum + b);
  // Makes all bytes of the record add up to 0 modulo 256: a sum of 0x01 gives 0xFF.
  record.push_back(static_cast<uint8_t>(-sum));
  std::string line = ":";
  for (uint8_t b : record) {
    char pair[3];
    snprintf(pair, sizeof pair, "%02X", b);
    line += pair;
  }
  return line + "\n";
}

void writeFile(const std::string& path, std::string_view bytes) {
  if (!testing_support::writeText(path, bytes))
    throw std::runtime_error("cannot write " + path);
}

}  // namespace

TestFirmware writeTestFirmware(const std::string& dir) {
  const std::vector<uint8_t> data = testData();
  std::string hex;
  for (size_t offset = 0; offset < data.size(); offset += kRecordLength) {
    // 300 bytes make 18 full records and a last one of 12.
    const size_t count = std::min(kRecordLength, data.size() - offset);
    hex += hexRecord(kDataStart + offset, data.data() + offset, count);
  }
  hex += ":00000001FF\n";

  std::vector<uint8_t> flash(sim::kFlashSize, 0xFF);
  std::copy(data.begin(), data.end(), flash.begin() + kDataStart);
  sim::storeChecksum(flash);

  TestFirmware firmware{dir + "/firmware.hex", dir + "/firmware.bin", dir + "/base.bin"};
  writeFile(firmware.hexPath, hex);
  writeFile(firmware.binPath, std::string(flash.begin(), flash.end()));
  std::vector<uint8_t> base = flash;
  // Falls inside the data, at its byte 80: 0x9B becomes 0xC1.
  base[sim::kSectorSize + 0x40] ^= 0x5A;
  // The copy still carries the image's checksum, which the changed byte has made stale.
  sim::storeChecksum(base);
  writeFile(firmware.basePath, std::string(base.begin(), base.end()));
  return firmware;
}

}  // namespace reliability
