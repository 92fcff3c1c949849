#include "serial/tty.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console/message.h"
#include "console/quoted_text.h"
#include "serial/kernel_console.h"
#include "serial/own_terminal.h"
#include "serial/tty_device.h"
#include "sysio/device_holders.h"
#include "sysio/standard_descriptors.h"

namespace {

constexpr speed_t kBaudRate = B115200;
constexpr const char* kOpenFailed = "openTTY: An error occurred while opening tty ";
constexpr const char* kConfigureFailed = "configureTTY: An error occurred while configuring tty ";
constexpr const char* kLockFailed = "openTTY: An error occurred while locking tty ";
constexpr const char* kInUse = ": in use by another process";
constexpr const char* kOwnTerminal =
    " is a terminal of this session (/dev/tty, /dev/ptmx or the tool's own standard input, "
    "output or error), not the chip's tty\n";
constexpr const char* kControllingTerminal =
    " is the controlling terminal of this session, not the chip's tty\n";
constexpr const char* kSystemConsole =
    " is a console of this system (/dev/console or a virtual console, /dev/tty0 to /dev/tty63), "
    "not the chip's tty\n";
constexpr const char* kKernelConsole =
    " is the kernel's console (console= on the kernel command line): its messages would mix "
    "with the chip's answers\n";
constexpr const char* kScanUnfinished =
    ": cannot tell whether another process has it open: the search of /proc did not finish";
constexpr const char* kStaleExclusive =
    ": in exclusive mode (TIOCEXCL), yet no process has it open: a run killed by SIGKILL can "
    "leave a pseudo-terminal so. Restart the program that serves it (for a pseudo-terminal, the "
    "one holding its other end), or clear the mode with the TIOCNXCL ioctl\n";

void reportFailure(Console& console, const char* prefix, const char* path, int err) {
  std::string text = prefix;
  text += escapedText(path);
  text += ": ";
  text += strerror(err);
  text += '\n';
  printMessage(console, text, kStderr);
}

// Names whoever holds the tty (on a gateway nearly always its Z-Wave
// service), when /proc lets us see them.
void reportInUse(Console& console, const char* path, const std::vector<DeviceHolder>& holders) {
  std::string text = escapedText(path) + kInUse;
  for (size_t i = 0; i < holders.size(); ++i) {
    text += i == 0 ? " (" : ", ";
    text += std::to_string(holders[i].pid) + " ";
    appendEscapedText(text, holders[i].name);
  }
  printMessage(console, text + (holders.empty() ? "\n" : ")\n"), kStderr);
}

// `exclusive`: the tty is in exclusive mode, and this process has `ownOpen`
// descriptors of it. With no one else holding it, a run killed on its way
// left the mode behind; only root sees every holder and may say so.
void reportInUse(Console& console, const char* path, const char* procRoot, bool exclusive = false,
                 int ownOpen = 0) {
  const DeviceHolders found = findDeviceHolders(path, procRoot);
  if (exclusive && found.complete && found.holders.empty() && found.ownDescriptors == ownOpen &&
      geteuid() == 0) {
    printMessage(console, escapedText(path) + kStaleExclusive, kStderr);
    return;
  }
  reportInUse(console, path, found.holders);
}

// "... did not finish (1200 of 30000 processes searched in 20 s)".
void reportUnfinished(Console& console, const char* path, const DeviceHolders& found) {
  printMessage(console,
               escapedText(path) + kScanUnfinished + " (" + std::to_string(found.searched) +
                   " of " + std::to_string(found.listed) + " processes searched in " +
                   std::to_string(found.limit.count() / 1000) + " s)\n",
               kStderr);
}

// A terminal of the user or of the system: the reset pulse and the binary
// frames would go to a screen. Null when it is none.
const char* userTerminalText(int fd) {
  switch (userTerminalOf(fd)) {
    case UserTerminal::Session:
      return kOwnTerminal;
    case UserTerminal::Controlling:
      return kControllingTerminal;
    case UserTerminal::SystemConsole:
      return kSystemConsole;
    case UserTerminal::None:
      break;
  }
  return nullptr;
}

bool opensKernelConsole(int fd, const SystemRoots& roots) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
         isKernelConsole(st.st_rdev, roots.proc, roots.sys);
}

// A process that merely keeps the tty open (a getty, a terminal program, the
// gateway's own service) takes no lock, yet one that reads takes the chip's
// answers. Only a complete look through /proc, `others`, can tell there is
// none; it is looked through again if the path now leads to another device.
bool usedByAnother(Console& console, int fd, const char* path, DeviceHolders others,
                   const char* procRoot) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_rdev != others.device)
    others = findDeviceHolders(path, procRoot);
  if (!others.complete) {
    reportUnfinished(console, path, others);
    return true;
  }
  if (others.holders.empty())
    return false;
  reportInUse(console, path, others.holders);
  return true;
}

// Someone holds the line with TIOCEXCL. Root's open gets through it anyway,
// and taking the line would clear the holder's exclusive mode at our close.
bool heldExclusively(int fd) {
  int exclusive = 0;
  return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

// Another run on the same chip would pulse its reset line and interleave its
// frames with ours: whoever holds the lock has the chip.
bool lockTTY(Console& console, int fd, const char* path, const char* procRoot) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0)
    return true;
  if (errno == EWOULDBLOCK)
    reportInUse(console, path, procRoot);
  else
    reportFailure(console, kLockFailed, path, errno);
  return false;
}

}  // namespace

bool openedByAnother(Console& console, const char* path, const char* procRoot) {
  const DeviceHolders found = findDeviceHolders(path, procRoot);
  if (found.holders.empty())
    return false;
  reportInUse(console, path, found.holders);
  return true;
}

UniqueFd openTTY(Console& console, const char* path, termios& original, const SystemRoots& roots) {
  // Only a tty is ever opened: opening another device may already act on it.
  struct stat device {};
  if (stat(path, &device) != 0) {
    reportFailure(console, kOpenFailed, path, errno);
    return UniqueFd();
  }
  if (const std::string what = notATty(device, roots); !what.empty()) {
    printMessage(console, escapedText(path) + " is not a tty: " + what + "\n", kStderr);
    return UniqueFd();
  }
  // Looked for before the open, and judged after the checks below: the
  // search needs a descriptor of its own, and a process short of them must
  // still get the tty.
  const DeviceHolders others = findDeviceHolders(path, roots.proc);
  // Non-blocking for life: every wait on the line is a poll with a time limit.
  UniqueFd fd(open(path, O_RDWR | O_NOCTTY | O_NONBLOCK));
  if (!fd.isOpen()) {
    // A tty held with TIOCEXCL refuses every other open.
    if (errno == EBUSY)
      reportInUse(console, path, roots.proc, true);
    else
      reportFailure(console, kOpenFailed, path, errno);
    return fd;
  }
  // The name may have been pointed elsewhere since it was looked at.
  struct stat opened {};
  if (fstat(fd.get(), &opened) == 0 && !notATty(opened, roots).empty()) {
    printMessage(console, escapedText(path) + " is not a tty: " + notATty(opened, roots) + "\n",
                 kStderr);
    return UniqueFd();
  }
  // Refused before anything is written or changed: the reset pulse and the
  // binary frames would go to the user's own screen.
  if (const char* terminal = userTerminalText(fd.get())) {
    printMessage(console, "openTTY: " + escapedText(path) + terminal, kStderr);
    return UniqueFd();
  }
  // Kernel messages would land among the chip's answers.
  if (opensKernelConsole(fd.get(), roots)) {
    printMessage(console, "openTTY: " + escapedText(path) + kKernelConsole, kStderr);
    return UniqueFd();
  }
  if (heldExclusively(fd.get())) {
    reportInUse(console, path, roots.proc, true, 1);
    return UniqueFd();
  }
  // Locked before its settings are touched: a second run must not flush or
  // reconfigure the line under the first one.
  if (!lockTTY(console, fd.get(), path, roots.proc) ||
      usedByAnother(console, fd.get(), path, others, roots.proc) ||
      !configureTTY(console, fd.get(), path, original))
    return UniqueFd();
  // Keeps out programs that do not take the lock (root is let in regardless,
  // but checks it as above). On a tty it does not fail; it was clear, so
  // closeTTY clears it again.
  ioctl(fd.get(), TIOCEXCL);
  // From here on only root can open it: whoever opened it since the first
  // search is found now, before the first frame.
  // A search that cannot finish now (no descriptor left for it) finds no
  // one: the complete one before the open stands.
  if (openedByAnother(console, path, roots.proc)) {
    closeTTY(std::move(fd), original);
    return UniqueFd();
  }
  return fd;
}

bool configureTTY(Console& console, int fd, const char* path, termios& original) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    reportFailure(console, kConfigureFailed, path, errno);
    return false;
  }
  original = t;
  cfmakeraw(&t);
  // 8N1 without flow control, whatever configured the port before: with
  // IXOFF the kernel would put XON/XOFF bytes into the frames, with CRTSCTS
  // and no CTS wired nothing would go out.
  t.c_cflag &= ~(CSTOPB | CRTSCTS);
  t.c_iflag &= ~IXOFF;
  // Keep the modem lines up when the descriptor closes, and ignore them.
  t.c_cflag &= ~HUPCL;
  t.c_cflag |= CLOCAL | CREAD;
  // Reads return at once with whatever has arrived.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, kBaudRate);
  cfsetospeed(&t, kBaudRate);
  // TCSAFLUSH drops whatever the chip sent before the line was set up.
  if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
    reportFailure(console, kConfigureFailed, path, errno);
    return false;
  }
  return true;
}

void closeTTY(UniqueFd fd, const termios& original) {
  // TCSANOW: the run is over, and a line that does not drain must not hold up
  // the exit. Fails harmlessly on a line that hung up. The settings found come
  // back whole, HUPCL included: a tty that had it drops its modem lines at its
  // last close, as after any other program.
  tcsetattr(fd.get(), TCSANOW, &original);
  ioctl(fd.get(), TIOCNXCL);
  fd.reset();  // which also releases the lock
}
