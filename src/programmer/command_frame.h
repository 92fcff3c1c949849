#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "serial/response_reader.h"

// Every command is four bytes, byte 0 the command code; responses have the
// same layout.
using CommandFrame = std::array<uint8_t, 4>;

namespace command {
// The command codes, byte 0 of each frame.
inline constexpr uint8_t kEnableInterfaceCode = 0xAC;
inline constexpr uint8_t kCheckStateCode = 0x7F;
inline constexpr uint8_t kCRCCheckCode = 0xC3;
inline constexpr uint8_t kEraseChipCode = 0x0A;
inline constexpr uint8_t kEraseSectorCode = 0x0B;
inline constexpr uint8_t kWriteSRAMCode = 0x04;
inline constexpr uint8_t kContinueWriteCode = 0x80;
inline constexpr uint8_t kFlashFromSRAMCode = 0x20;
inline constexpr uint8_t kReadNVRCode = 0xF2;
inline constexpr uint8_t kReadLockBitsCode = 0xF1;
inline constexpr uint8_t kWriteNVRCode = 0xFE;

inline constexpr CommandFrame kEnableInterface{kEnableInterfaceCode, 0x53, 0xAA, 0x55};
inline constexpr CommandFrame kCheckState{kCheckStateCode, 0xFE, 0x00, 0x00};
inline constexpr CommandFrame kCRCCheck{kCRCCheckCode, 0x00, 0x00, 0x00};
inline constexpr CommandFrame kEraseChip{kEraseChipCode, 0x00, 0x00, 0x00};

constexpr CommandFrame eraseSector(uint8_t sector) {
  return {kEraseSectorCode, sector, 0xFF, 0xFF};
}
constexpr CommandFrame writeSRAM(uint16_t address, uint8_t value) {
  return {kWriteSRAMCode, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address & 0xFF),
          value};
}
constexpr CommandFrame continueWrite(uint8_t a, uint8_t b, uint8_t c) {
  return {kContinueWriteCode, a, b, c};
}
constexpr CommandFrame flashFromSRAM(uint8_t sector) {
  return {kFlashFromSRAMCode, sector, 0xFF, 0xFF};
}
constexpr CommandFrame readNVR(uint8_t offset) {
  return {kReadNVRCode, 0x00, offset, 0xFF};
}
constexpr CommandFrame readLockBits(uint8_t index) {
  return {kReadLockBitsCode, index, 0xFF, 0xFF};
}
constexpr CommandFrame writeNVR(uint8_t offset, uint8_t value) {
  return {kWriteNVRCode, 0x00, offset, value};
}
}  // namespace command

// Byte 3 of a value response (check-state, read-NVR, read-lock-bits) carries
// the result; bytes 0 to 2 are never looked at.
inline constexpr size_t kValueByte = 3;

// Status byte (byte 3 of the check-state response).
inline constexpr uint8_t kStatusCRCPassed = 0x02;
inline constexpr uint8_t kStatusCRCFailed = 0x04;
inline constexpr uint8_t kStatusBusy = 0x08;

// True on an exact four-byte echo; otherwise prints the mismatch report.
bool checkResponse(Console& console, const Response& response, int count, const CommandFrame& sent);
bool reportMismatch(Console& console, const Response& response, int count,
                    const CommandFrame& sent);
// " Sent: <..>\nRecvd: <..>\n" on stdout, for value commands and state polls.
void reportShortResponse(Console& console, const Response& response, int count,
                         const CommandFrame& sent);
