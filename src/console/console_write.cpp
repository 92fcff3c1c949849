#include "console/console_write.h"

#include "sysio/timed_io.h"

namespace {

constexpr int kNoWaitMs = 0;

// Set by the first console write that timed out and kept for the rest of the
// run. One flag for both descriptors: they are often the same pipe or
// terminal, and either way the run pays for a stuck console once.
// Process-wide, not the run's: the descriptors are the process's, and every
// write to them (a message from any layer, the last line at the end) must
// see the stall, run or no run.
bool stalled = false;

}  // namespace

IOStatus writeConsole(int fd, const void* data, size_t len, int timeoutMs) {
  // A time limit of 0 makes one poll that does not wait and, if the
  // descriptor can take data, one write.
  const IOStatus status = writeAll(fd, data, len, stalled ? kNoWaitMs : timeoutMs);
  if (status == IOStatus::TimedOut)
    stalled = true;
  return status;
}
