/*
 * Describes each command in one table row and finds rows by scanning it, by code or by name. The
 * pointers returned lead into static storage, so they stay valid and must not be freed.
 */
#include "sim/chip/commands.h"

#include <cstdio>

namespace sim {
namespace {

constexpr int X = kAnyByte;

// The size must match the rows: a missing one would be zero-filled, and findCommandByName() would
// then compare against a null name.
constexpr std::array<CommandInfo, 11> kCommands{{
    {kCmdEnable, "enable", "enable-interface", {0x53, 0xAA, 0x55}},
    {kCmdState, "state", "check-state", {0xFE, 0x00, 0x00}},
    {kCmdErase, "erase", "erase-sector", {X, 0xFF, 0xFF}},
    {kCmdWriteSram, "sram", "write-SRAM", {X, X, X}},
    {kCmdContinue, "continue", "continue-write", {X, X, X}},
    {kCmdFlash, "flash", "flash-from-SRAM", {X, 0xFF, 0xFF}},
    {kCmdCrc, "crc", "CRC-check", {0x00, 0x00, 0x00}},
    {kCmdEraseChip, "erasechip", "erase-chip", {0x00, 0x00, 0x00}},
    {kCmdReadNvr, "readnvr", "read-NVR", {0x00, X, 0xFF}},
    {kCmdReadLock, "readlock", "read-lock-bits", {X, 0xFF, 0xFF}},
    {kCmdWriteNvr, "writenvr", "write-NVR", {0x00, X, X}},
}};

}  // namespace

std::span<const CommandInfo> commandTable() {
  return kCommands;
}

const CommandInfo* findCommand(uint8_t code) {
  for (const CommandInfo& c : kCommands)
    if (c.code == code)
      return &c;
  return nullptr;
}

const CommandInfo* findCommandByName(std::string_view name) {
  // The match is exact and case-sensitive.
  for (const CommandInfo& c : kCommands)
    if (name == c.name || name == c.title)
      return &c;
  return nullptr;
}

std::string hexBytes(std::span<const uint8_t> bytes) {
  std::string text;
  for (uint8_t b : bytes) {
    // Two digits and the terminator fit, as a byte never prints longer than "ff".
    char piece[4];
    std::snprintf(piece, sizeof piece, "%02x", static_cast<unsigned>(b));
    if (!text.empty())
      text += ' ';
    text += piece;
  }
  return text;
}

}  // namespace sim
