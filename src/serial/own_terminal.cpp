#include "serial/own_terminal.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr int kStandardDescriptors = 3;
// The devices that stand for a terminal of the caller whatever it is:
// /dev/tty (5, 0) is the controlling terminal, /dev/ptmx (5, 2) hands out a
// new pseudo-terminal. /dev/console is (5, 1).
constexpr unsigned kTtyAuxMajor = 5;
constexpr unsigned kControllingTerminalMinor = 0;
constexpr unsigned kConsoleMinor = 1;
constexpr unsigned kPtmxMinor = 2;
// The virtual consoles: /dev/tty0 (the current one) to /dev/tty63.
constexpr unsigned kVirtualConsoleMajor = 4;
constexpr unsigned kVirtualConsoles = 64;

bool sameDevice(const struct stat& a, int fd) {
  struct stat b {};
  return fstat(fd, &b) == 0 && S_ISCHR(b.st_mode) && b.st_rdev == a.st_rdev;
}

// TIOCGSID answers only for the caller's own controlling terminal.
bool controlsOurSession(int fd) {
  pid_t session = 0;
  return ioctl(fd, TIOCGSID, &session) == 0 && session == getsid(0);
}

}  // namespace

UserTerminal userTerminalOf(int fd) {
  // Whatever is no terminal fails the tty's setup with its own message.
  struct stat st {};
  if (!isatty(fd) || fstat(fd, &st) != 0)
    return UserTerminal::None;
  const unsigned maj = major(st.st_rdev);
  const unsigned min = minor(st.st_rdev);
  if (maj == kTtyAuxMajor && (min == kControllingTerminalMinor || min == kPtmxMinor))
    return UserTerminal::Session;
  for (int standard = 0; standard < kStandardDescriptors; ++standard)
    if (sameDevice(st, standard))
      return UserTerminal::Session;
  if (controlsOurSession(fd))
    return UserTerminal::Controlling;
  if ((maj == kTtyAuxMajor && min == kConsoleMinor) ||
      (maj == kVirtualConsoleMajor && min < kVirtualConsoles))
    return UserTerminal::SystemConsole;
  return UserTerminal::None;
}
