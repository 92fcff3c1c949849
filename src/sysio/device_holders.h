#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

struct DeviceHolder {
  pid_t pid = 0;
  std::string name;  // the process's command name as the kernel gives it
};

struct DeviceHolders {
  dev_t device = 0;  // the device number looked for; 0 when `path` is no character device
  std::vector<DeviceHolder> holders;
  // False when /proc could not be read to its end within the time limit:
  // any process not yet looked at may hold the device too.
  bool complete = false;
  // How far the search got: processes listed in /proc, and those of them
  // whose descriptors were looked through; the time it had.
  size_t listed = 0;
  // This process's own descriptors of the device, which `holders` leaves out.
  int ownDescriptors = 0;
  size_t searched = 0;
  std::chrono::milliseconds limit{0};
};

// The whole of /proc is read within this time, however many processes and
// descriptors it lists. A gateway reads it in a few milliseconds; each open
// descriptor costs about 2.4 us on a desktop machine (400,000 in 0.97 s) and
// about 75 us on the emulated ARM board (100,000 in some 7.5 s), so a busy
// machine with a million of them takes some 75 s there: the bound is more
// than twice that.
inline constexpr std::chrono::milliseconds kHolderScanLimit{180000};

// The processes other than this one that have the character device `path`
// open (through any name: the device number is compared), in the order /proc
// lists them. Processes whose descriptors may not be looked at are left out;
// none, and complete, when `path` is no character device. Needs one free
// descriptor, never more. `procRoot` is where /proc is
// (sysio/system_roots.h).
DeviceHolders findDeviceHolders(const char* path, const char* procRoot,
                                std::chrono::milliseconds limit = kHolderScanLimit);
