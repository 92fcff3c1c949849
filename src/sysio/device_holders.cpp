#include "sysio/device_holders.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "sysio/deadline.h"
#include "sysio/file_helpers.h"

namespace {

// /proc/PID/comm holds at most 16 bytes with its newline.
constexpr size_t kMaxNameBytes = 64;

using Directory = std::unique_ptr<DIR, int (*)(DIR*)>;

Directory openDirectory(const std::string& path) {
  return Directory(opendir(path.c_str()), closedir);
}

bool isNumber(std::string_view name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// One pass over /proc, which stops where its time is up.
struct Scan {
  const Deadline deadline;
  bool timedOut = false;

  // The next numbered entry of `dir`; nullptr at its end, when time is up
  // (`timedOut`) or when the directory cannot be read on (`failed`).
  const char* nextNumbered(DIR* dir, bool& failed) {
    for (;;) {
      if (deadline.expired()) {
        timedOut = true;
        return nullptr;
      }
      errno = 0;
      const dirent* entry = readdir(dir);
      if (entry == nullptr) {
        failed = errno != 0;
        return nullptr;
      }
      if (isNumber(entry->d_name))
        return entry->d_name;
    }
  }

  // A process that ended meanwhile, or whose descriptors are not ours to
  // see, holds nothing we could name.
  bool holdsDevice(const std::string& fdDir, dev_t device) {
    const Directory dir = openDirectory(fdDir);
    if (!dir)
      return false;
    bool failed = false;
    while (const char* fd = nextNumbered(dir.get(), failed)) {
      struct stat info {};
      if (stat(joinPath(fdDir, fd).c_str(), &info) == 0 && S_ISCHR(info.st_mode) &&
          info.st_rdev == device)
        return true;
    }
    return false;
  }
};

}  // namespace

DeviceHolders findDeviceHolders(const char* path, const char* procRoot,
                                std::chrono::milliseconds limit) {
  DeviceHolders found;
  struct stat device {};
  if (stat(path, &device) != 0 || !S_ISCHR(device.st_mode)) {
    found.complete = true;
    return found;
  }
  Scan scan{Deadline(limit)};
  const Directory proc = openDirectory(procRoot);
  if (!proc || !scan.deadline.started())
    return found;
  const std::string self = std::to_string(getpid());
  bool procFailed = false;
  while (const char* pid = scan.nextNumbered(proc.get(), procFailed)) {
    const std::string processDir = joinPath(procRoot, pid);
    if (pid == self || !scan.holdsDevice(joinPath(processDir, "fd"), device.st_rdev))
      continue;
    std::string name;
    readFile(joinPath(processDir, "comm").c_str(), name, kMaxNameBytes);
    while (!name.empty() && name.back() == '\n')
      name.pop_back();
    found.holders.push_back({static_cast<pid_t>(strtol(pid, nullptr, 10)), name});
  }
  found.complete = !scan.timedOut && !procFailed;
  return found;
}
