#include "sysio/io_status.h"

#include <array>
#include <optional>

namespace {

constexpr int kFirstStatus = static_cast<int>(IOStatus::OtherError);

// Indexed by value + 1; every message starts with ": " so that it can follow a
// path or a description directly.
constexpr std::array<const char*, 12> kMessages = {
    "",                                            // OtherError
    "",                                            // OK
    ": Permission denied",                         // PermissionDenied
    ": Does not exist",                            // DoesNotExist
    ": Write failed",                              // WriteFailed
    ": Read failed",                               // ReadFailed
    ": Out of memory",                             // OutOfMemory
    ": Timed out",                                 // TimedOut
    ": Not all expected data was written",         // IncompleteWrite
    ": Not all expected data was read",            // IncompleteRead
    ": Poll failed",                               // PollFailed
    ": Unable to get timer for timeout handling",  // TimerFailed
};

// Indexed by errno - 1; empty where no code is more specific than the caller's
// fallback.
constexpr std::array<std::optional<IOStatus>, 13> kErrnoCodes = {
    IOStatus::PermissionDenied,  // EPERM
    IOStatus::DoesNotExist,      // ENOENT
    std::nullopt,                // ESRCH
    std::nullopt,                // EINTR
    std::nullopt,                // EIO
    std::nullopt,                // ENXIO
    std::nullopt,                // E2BIG
    std::nullopt,                // ENOEXEC
    std::nullopt,                // EBADF
    std::nullopt,                // ECHILD
    std::nullopt,                // EAGAIN
    IOStatus::OutOfMemory,       // ENOMEM
    IOStatus::PermissionDenied,  // EACCES
};

}  // namespace

IOStatus statusFromErrno(int err, IOStatus fallback) {
  if (err < 1 || err > static_cast<int>(kErrnoCodes.size())) {
    return fallback;
  }
  return kErrnoCodes[static_cast<size_t>(err - 1)].value_or(fallback);
}

const char* statusMessage(IOStatus status) {
  const int index = static_cast<int>(status) - kFirstStatus;
  if (index < 0 || index >= static_cast<int>(kMessages.size())) {
    return "";
  }
  return kMessages[static_cast<size_t>(index)];
}
