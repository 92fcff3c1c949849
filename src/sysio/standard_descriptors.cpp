#include "sysio/standard_descriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kStandardDescriptors = 3;
constexpr const char* kNullDevice = "/dev/null";

}  // namespace

bool openMissingStandardDescriptors() {
  for (int fd = 0; fd < kStandardDescriptors; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
      continue;
    // The lower ones are open by now, so open gives this very number.
    if (open(kNullDevice, O_RDWR) < 0)
      return false;
  }
  return true;
}
