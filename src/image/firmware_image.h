#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The whole 128 KB flash: byte i belongs at flash address i. Empty after a
// failed read; exactly kFlashSize bytes otherwise.
using FirmwareImage = std::vector<uint8_t>;

inline constexpr size_t kFlashSize = 131072;
inline constexpr size_t kSectorSize = 2048;
inline constexpr int kSectorCount = 64;
// The image checksum lives in the last four bytes, most significant first.
inline constexpr size_t kChecksumOffset = kFlashSize - 4;
inline constexpr uint8_t kBlankByte = 0xFF;
