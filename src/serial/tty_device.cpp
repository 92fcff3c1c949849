#include "serial/tty_device.h"

#include <limits.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "sysio/file_helpers.h"

namespace {

// A line per driver, some 60 bytes each.
constexpr size_t kMaxDriversBytes = 65536;

bool parseNumber(std::string_view text, unsigned& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end;
}

// "MIN" or "MIN-MAX", as /proc/tty/drivers gives a driver's minors.
bool inMinorRange(std::string_view range, unsigned minorNumber) {
  const size_t dash = range.find('-');
  unsigned low = 0;
  unsigned high = 0;
  if (dash == std::string_view::npos)
    return parseNumber(range, low) && minorNumber == low;
  return parseNumber(range.substr(0, dash), low) && parseNumber(range.substr(dash + 1), high) &&
         minorNumber >= low && minorNumber <= high;
}

enum class Verdict { Tty, Other, Unknown };

// /proc/tty/drivers: "serial  /dev/ttyS  4 64-111 serial", the major and
// the minors third and second from the end. Unknown when it cannot be read.
Verdict driversVerdict(dev_t device, const char* procRoot) {
  std::string list;
  readFile(joinPath(procRoot, "tty/drivers").c_str(), list, kMaxDriversBytes);
  if (list.empty())
    return Verdict::Unknown;
  for (const std::string& line : splitText(list, "\n")) {
    const std::vector<std::string> fields = splitText(line, " \t");
    unsigned majorNumber = 0;
    if (fields.size() >= 5 && parseNumber(fields[fields.size() - 3], majorNumber) &&
        majorNumber == major(device) && inMinorRange(fields[fields.size() - 2], minor(device)))
      return Verdict::Tty;
  }
  return Verdict::Other;
}

// /sys/dev/char/MAJOR:MINOR/subsystem leads to class/tty for a tty. Unknown
// when sysfs has no entry for the device (pseudo-terminals have none).
Verdict sysfsVerdict(dev_t device, const char* sysRoot) {
  const std::string entry = joinPath(
      sysRoot, "dev/char/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)));
  char target[PATH_MAX];
  const ssize_t length = readlink(joinPath(entry, "subsystem").c_str(), target, sizeof target - 1);
  if (length <= 0)
    return checkExists(entry.c_str()) == IOStatus::OK ? Verdict::Other : Verdict::Unknown;
  const std::string_view text(target, static_cast<size_t>(length));
  return text == "tty" || text.ends_with("/tty") ? Verdict::Tty : Verdict::Other;
}

std::string deviceNumber(const char* kind, dev_t device) {
  return std::string(kind) + " " + std::to_string(major(device)) + ":" +
         std::to_string(minor(device));
}

}  // namespace

std::string notATty(const struct stat& st, const SystemRoots& roots) {
  if (S_ISCHR(st.st_mode)) {
    const Verdict drivers = driversVerdict(st.st_rdev, roots.proc);
    const Verdict sysfs = sysfsVerdict(st.st_rdev, roots.sys);
    // Where neither tree knows the device, the checks after the open judge.
    if (drivers == Verdict::Tty || sysfs == Verdict::Tty ||
        (drivers == Verdict::Unknown && sysfs == Verdict::Unknown))
      return "";
    return deviceNumber("character device", st.st_rdev);
  }
  if (S_ISBLK(st.st_mode))
    return deviceNumber("block device", st.st_rdev);
  if (S_ISREG(st.st_mode))
    return "a regular file";
  if (S_ISDIR(st.st_mode))
    return "a directory";
  if (S_ISFIFO(st.st_mode))
    return "a FIFO";
  if (S_ISSOCK(st.st_mode))
    return "a socket";
  return "not a device";
}
