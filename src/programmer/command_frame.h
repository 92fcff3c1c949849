#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "serial/response_reader.h"

// Every command is four bytes, byte 0 the command code; responses have the
// same layout.
using CommandFrame = std::array<uint8_t, 4>;

namespace command {
inline constexpr CommandFrame kEnableInterface{0xAC, 0x53, 0xAA, 0x55};
inline constexpr CommandFrame kCheckState{0x7F, 0xFE, 0x00, 0x00};
inline constexpr CommandFrame kCRCCheck{0xC3, 0x00, 0x00, 0x00};
inline constexpr CommandFrame kEraseChip{0x0A, 0x00, 0x00, 0x00};

constexpr CommandFrame eraseSector(uint8_t sector) {
  return {0x0B, sector, 0xFF, 0xFF};
}
constexpr CommandFrame writeSRAM(uint16_t address, uint8_t value) {
  return {0x04, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address & 0xFF), value};
}
constexpr CommandFrame continueWrite(uint8_t a, uint8_t b, uint8_t c) {
  return {0x80, a, b, c};
}
constexpr CommandFrame flashFromSRAM(uint8_t sector) {
  return {0x20, sector, 0xFF, 0xFF};
}
constexpr CommandFrame readNVR(uint8_t offset) {
  return {0xF2, 0x00, offset, 0xFF};
}
constexpr CommandFrame readLockBits(uint8_t index) {
  return {0xF1, index, 0xFF, 0xFF};
}
constexpr CommandFrame writeNVR(uint8_t offset, uint8_t value) {
  return {0xFE, 0x00, offset, value};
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
bool checkResponse(const Response& response, int count, const CommandFrame& sent);
bool reportMismatch(const Response& response, int count, const CommandFrame& sent);
// " Sent: <..>\nRecvd: <..>\n" on stdout, for value commands and state polls.
void reportShortResponse(const Response& response, int count, const CommandFrame& sent);
