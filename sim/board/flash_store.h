#pragma once

// The chip's flash on a file or a device of its own, so that it outlives the
// simulator's process as a chip's flash outlives a power cut: read at start,
// and every sector that an erase or a program changed written through
// (O_DSYNC) before the chip's answer to that frame goes out. On a board the
// store is a disk of its own, which the guest's page cache does not hold
// back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/chip/chip_model.h"
#include "sysio/unique_fd.h"

namespace sim {

struct FlashStore {
  UniqueFd fd;
  // How much of the model's record has been written through.
  size_t erasesSeen = 0;
  size_t programsSeen = 0;
  int chipErasesSeen = 0;
  uint64_t sectorWrites = 0;
};

// Opens `path` for reading and writing and reads the flash from its first
// kFlashSize bytes into `flash`. False, with "PATH: reason" in `error`, when
// it cannot be opened or is shorter.
bool openFlashStore(const std::string& path, FlashStore& store, std::vector<uint8_t>& flash,
                    std::string& error);

// Writes the sectors that the erases and programs in the model's record
// since the last call changed (all of them after a chip erase). False, with
// the reason in `error`, when a write failed.
bool writeThrough(FlashStore& store, const ChipModel& model, std::string& error);

}  // namespace sim
