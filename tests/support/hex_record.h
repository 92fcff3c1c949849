#pragma once

// One Intel HEX record as a line of text, made here rather than by the reader
// under test: ":", the byte count, the address, the type, the data and the
// checksum that makes all bytes add up to 0, in upper-case digits and without
// a line end.

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

inline std::string hexRecord(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()),
                                static_cast<uint8_t>(address >> 8),
                                static_cast<uint8_t>(address & 0xFF), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (const uint8_t b : bytes)
    sum += b;
  bytes.push_back(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
  std::string line = ":";
  for (const uint8_t b : bytes) {
    line += kDigits[b >> 4];
    line += kDigits[b & 0x0F];
  }
  return line;
}

}  // namespace testing_support
