/*
 * Loads a flash image from a file or device once, then copies changed sectors back to it from the
 * chip model. The model's record lists erased and programmed sectors, and counters in the store
 * mark how far into those lists the writing has got. Bytes come from the model's flash as it
 * stands at the time of the call, so a sector listed twice is written twice with the same
 * contents.
 */
#include "sim/board/flash_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {
namespace {

// Reads errno, so it must run before another call can change it.
std::string reason(const std::string& path, const char* what) {
  return path + ": " + what + ": " + std::strerror(errno);
}

bool writeSector(FlashStore& store, const ChipModel& model, size_t sector, std::string& error) {
  const size_t offset = sector * kSectorSize;
  const uint8_t* bytes = model.flash().data() + offset;
  size_t done = 0;
  while (done < kSectorSize) {
    const ssize_t n =
        pwrite(store.fd.get(), bytes + done, kSectorSize - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      // A pwrite that returns 0 sets no errno, so ENOSPC is reported in its place.
      error = "flash store: cannot write sector " + std::to_string(sector) + ": " +
              std::strerror(n < 0 ? errno : ENOSPC);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  ++store.sectorWrites;
  return true;
}

}  // namespace

bool openFlashStore(const std::string& path, FlashStore& store, std::vector<uint8_t>& flash,
                    std::string& error) {
  store.fd.reset(open(path.c_str(), O_RDWR | O_DSYNC | O_CLOEXEC));
  if (!store.fd.isOpen()) {
    error = reason(path, "cannot open");
    return false;
  }
  flash.assign(kFlashSize, 0xFF);
  size_t done = 0;
  while (done < kFlashSize) {
    const ssize_t n =
        pread(store.fd.get(), flash.data() + done, kFlashSize - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      error = reason(path, "cannot read");
      return false;
    }
    // End of file before the flash is full. A longer file passes, its remainder unread.
    if (n == 0) {
      error = path + ": holds " + std::to_string(done) + " bytes, not the flash's " +
              std::to_string(kFlashSize);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool writeThrough(FlashStore& store, const ChipModel& model, std::string& error) {
  const Record& record = model.record();
  // Several chip erases since the last call need just one pass over the flash.
  if (record.chipErases != store.chipErasesSeen) {
    store.chipErasesSeen = record.chipErases;
    // Everything since is in the flash as a whole.
    store.erasesSeen = record.sectorsErased.size();
    store.programsSeen = record.sectorsProgrammed.size();
    for (size_t sector = 0; sector < kSectorCount; ++sector)
      if (!writeSector(store, model, sector, error))
        return false;
    return true;
  }
  // Sector numbers as the chip took them: within the flash.
  for (; store.erasesSeen < record.sectorsErased.size(); ++store.erasesSeen)
    if (!writeSector(store, model, static_cast<size_t>(record.sectorsErased[store.erasesSeen]),
                     error))
      return false;
  // The counter moves on only after a successful write, so the next call retries a failed sector.
  // With sectors 3 and 7 recorded and programsSeen at 1, only 7 is written.
  for (; store.programsSeen < record.sectorsProgrammed.size(); ++store.programsSeen)
    if (!writeSector(store, model,
                     static_cast<size_t>(record.sectorsProgrammed[store.programsSeen]), error))
      return false;
  return true;
}

}  // namespace sim
