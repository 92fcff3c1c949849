#pragma once

// The checksum the simulated chip's CRC check computes over its flash.

#include <cstdint>
#include <span>

namespace sim {

// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial value 0xFFFFFFFF, bits most
// significant first, no final XOR.
uint32_t crc32Mpeg2(std::span<const uint8_t> bytes);

// Stores the checksum of all but the last four bytes of `flash` in those four,
// most significant byte first: where the chip's CRC check looks for it.
void storeChecksum(std::span<uint8_t> flash);

}  // namespace sim
