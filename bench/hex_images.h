#pragma once

// The images the benchmark flashes, made from a fixed seed so that every run
// and every machine flashes the same bytes.

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

inline constexpr size_t kFlashSize = 131072;
inline constexpr uint8_t kBlank = 0xFF;

// The whole flash of random bytes, but for the four where the checksum goes.
std::vector<uint8_t> fullImage(uint32_t seed);
// Code at the bottom, a little data near the top, the rest blank.
std::vector<uint8_t> sparseImage(uint32_t seed);
// Intel HEX text of every non-blank 16-byte line of `image`.
std::string toIntelHex(const std::vector<uint8_t>& image);

}  // namespace bench
