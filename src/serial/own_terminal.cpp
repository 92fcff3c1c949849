#include "serial/own_terminal.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr int kStandardDescriptors = 3;
// The devices that stand for a terminal of the caller whatever it is:
// /dev/tty (5, 0) is the controlling terminal, /dev/ptmx (5, 2) hands out a
// new pseudo-terminal.
constexpr unsigned kTtyAuxMajor = 5;
constexpr unsigned kControllingTerminalMinor = 0;
constexpr unsigned kPtmxMinor = 2;

bool sameDevice(const struct stat& a, int fd) {
  struct stat b {};
  return fstat(fd, &b) == 0 && S_ISCHR(b.st_mode) && b.st_rdev == a.st_rdev;
}

}  // namespace

bool isOwnTerminal(int fd) {
  // Whatever is no terminal fails the tty's setup with its own message.
  struct stat st {};
  if (!isatty(fd) || fstat(fd, &st) != 0)
    return false;
  if (major(st.st_rdev) == kTtyAuxMajor &&
      (minor(st.st_rdev) == kControllingTerminalMinor || minor(st.st_rdev) == kPtmxMinor))
    return true;
  for (int standard = 0; standard < kStandardDescriptors; ++standard)
    if (sameDevice(st, standard))
      return true;
  return false;
}
