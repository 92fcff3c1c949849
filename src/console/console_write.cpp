#include "console/console_write.h"

#include <array>

#include "sysio/timed_io.h"

namespace {

constexpr int kNoWaitMs = 0;

// One flag for each standard descriptor; set by the first write that timed
// out there and kept for the rest of the run.
std::array<bool, 3> stalled{};

bool* stallFlag(int fd) {
  return fd >= 0 && static_cast<size_t>(fd) < stalled.size() ? &stalled[static_cast<size_t>(fd)]
                                                             : nullptr;
}

}  // namespace

IOStatus writeConsole(int fd, const void* data, size_t len, int timeoutMs) {
  bool* stall = stallFlag(fd);
  // A time limit of 0 makes one poll that does not wait and, if the
  // descriptor can take data, one write.
  const IOStatus status =
      writeAll(fd, data, len, stall != nullptr && *stall ? kNoWaitMs : timeoutMs);
  if (status == IOStatus::TimedOut && stall != nullptr)
    *stall = true;
  return status;
}
