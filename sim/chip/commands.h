#pragma once

// The simulated chip's command set: codes, the names the command line and the
// reports use, and which argument bytes are fixed fill values.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sim {

inline constexpr uint8_t kCmdEnable = 0xAC;
inline constexpr uint8_t kCmdState = 0x7F;
inline constexpr uint8_t kCmdErase = 0x0B;
inline constexpr uint8_t kCmdWriteSram = 0x04;
inline constexpr uint8_t kCmdContinue = 0x80;
inline constexpr uint8_t kCmdFlash = 0x20;
inline constexpr uint8_t kCmdCrc = 0xC3;
inline constexpr uint8_t kCmdEraseChip = 0x0A;
inline constexpr uint8_t kCmdReadNvr = 0xF2;
inline constexpr uint8_t kCmdReadLock = 0xF1;
inline constexpr uint8_t kCmdWriteNvr = 0xFE;

inline constexpr int kAnyByte = -1;

struct CommandInfo {
  uint8_t code;
  const char* name;         // short word for options and report keys ("erase")
  const char* title;        // as misuse lines name it ("erase-sector")
  std::array<int, 3> fill;  // bytes 1 to 3: the fixed value, or kAnyByte
};

std::span<const CommandInfo> commandTable();
// nullptr for a code outside the command set.
const CommandInfo* findCommand(uint8_t code);
// Accepts the short name or the title; nullptr when neither matches.
const CommandInfo* findCommandByName(std::string_view name);
// "0b 05 ff ff": how misuse lines and reports show bytes.
std::string hexBytes(std::span<const uint8_t> bytes);

}  // namespace sim
