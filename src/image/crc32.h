#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

// CRC-32/MPEG-2 over a byte range: the checksum the chip verifies over its flash.
uint32_t computeCrc32(const uint8_t* data, size_t length);

template <std::unsigned_integral T>
constexpr T reflectBits(T value) {
  T result = 0;
  for (int bit = 0; bit < static_cast<int>(sizeof(T) * 8); ++bit) {
    result = static_cast<T>((result << 1) | (value & 1u));
    value = static_cast<T>(value >> 1);
  }
  return result;
}

constexpr uint32_t byteSwap32(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}
