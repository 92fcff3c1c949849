#include "serial/kernel_console.h"

#include <stdio.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "sysio/file_helpers.h"

namespace {

// Both lists hold a line per console, a few dozen bytes each.
constexpr size_t kMaxListBytes = 4096;
constexpr size_t kMaxNumberBytes = 32;

// "MAJOR:MINOR", as the kernel writes a device number.
bool isDeviceNumber(const std::string& text, dev_t device) {
  unsigned maj = 0;
  unsigned min = 0;
  char rest = 0;
  return sscanf(text.c_str(), "%u:%u%c", &maj, &min, &rest) >= 2 && (rest == 0 || rest == '\n') &&
         makedev(maj, min) == device;
}

// /proc/consoles: "ttyS0                -W- (EC p a)    4:64", the device
// number last on each line.
bool listedInProc(dev_t device, const char* procRoot) {
  std::string list;
  readFile(joinPath(procRoot, "consoles").c_str(), list, kMaxListBytes);
  for (const std::string& line : splitText(list, "\n")) {
    const size_t last = line.find_last_of(' ');
    if (isDeviceNumber(last == std::string::npos ? line : line.substr(last + 1), device))
      return true;
  }
  return false;
}

// console/active: the consoles' names ("tty0 ttyS0"), each with its device
// number in class/tty/NAME/dev.
bool activeInSys(dev_t device, const char* sysRoot) {
  const std::string classDir = joinPath(sysRoot, "class/tty");
  std::string names;
  readFile(joinPath(classDir, "console/active").c_str(), names, kMaxListBytes);
  for (const std::string& name : splitText(names, " \t\n")) {
    if (name.find('/') != std::string::npos || name == "..")
      continue;
    std::string number;
    readFile(joinPath(joinPath(classDir, name), "dev").c_str(), number, kMaxNumberBytes);
    if (isDeviceNumber(number, device))
      return true;
  }
  return false;
}

}  // namespace

bool isKernelConsole(dev_t device, const char* procRoot, const char* sysRoot) {
  return listedInProc(device, procRoot) || activeInSys(device, sysRoot);
}
