#pragma once

#include <bitset>
#include <cstdint>
#include <optional>

#include "image/firmware_image.h"

// What one run did, noted where it happens and read once at its end for
// --result. main owns the one record of a run; the programmer and the flash
// steps point at it, and a null pointer notes nothing.
struct RunRecord {
  const char* hexFile = nullptr;          // once the command reads one
  std::optional<uint32_t> imageChecksum;  // once the HEX file was read
  const char* ttyPath = nullptr;          // once the run goes for the tty
  // The reset line was driven (taking it drives it high): from here on the
  // run has changed the board, even if it fails at once.
  bool boardTouched = false;
  // An erase command went out: the flash may no longer hold what it held.
  bool eraseSent = false;
  // The chip's programming interface came up at least once: a run that
  // fails without it met no chip, or one that does not answer.
  bool chipAnswered = false;
  // CRC checks that the chip reported failed, one per pass at most.
  int crcChecksFailed = 0;
  std::bitset<kSectorCount> sectorsErased;      // erases the chip confirmed
  std::bitset<kSectorCount> sectorsProgrammed;  // writes from SRAM the chip confirmed
  // Retries started at each level: the whole flash, a sector, a chip restart.
  int passRetries = 0;
  int sectorRetries = 0;
  int restartRetries = 0;
};
