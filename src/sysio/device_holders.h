#pragma once

#include <sys/types.h>

#include <chrono>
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
};

// The whole of /proc is read within this time, however many processes and
// descriptors it lists; a gateway reads it in a few milliseconds.
inline constexpr std::chrono::milliseconds kHolderScanLimit{2000};

// The processes other than this one that have the character device `path`
// open (through any name: the device number is compared), in the order /proc
// lists them. Processes whose descriptors may not be looked at are left out;
// none, and complete, when `path` is no character device. Needs one free
// descriptor, never more. `procRoot` is for tests.
DeviceHolders findDeviceHolders(const char* path, const char* procRoot = "/proc",
                                std::chrono::milliseconds limit = kHolderScanLimit);
