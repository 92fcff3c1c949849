#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

struct DeviceHolder {
  pid_t pid = 0;
  std::string name;  // the process's command name as the kernel gives it
};

// At most this many directory entries of /proc are read, the process
// directories and their descriptor directories together.
inline constexpr size_t kMaxProcEntries = 4096;

// The processes other than this one that have the character device `path`
// open (through any name: the device number is compared), in the order /proc
// lists them. Processes whose descriptors may not be looked at are left out;
// empty when `path` is no character device. `procRoot` is for tests.
std::vector<DeviceHolder> findDeviceHolders(const char* path, const char* procRoot = "/proc",
                                            size_t maxEntries = kMaxProcEntries);
