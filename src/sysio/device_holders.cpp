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

// One pass over /proc, which stops where its time is up. It keeps one
// directory open at a time, so that it works with the descriptors of a
// process that has few left.
struct Scan {
  const Deadline deadline;
  bool incomplete = false;

  // The numbered entries of `dir`; incomplete when time ran out or the
  // directory could not be read to its end.
  std::vector<std::string> numbered(DIR* dir) {
    std::vector<std::string> names;
    for (;;) {
      if (deadline.expired()) {
        incomplete = true;
        return names;
      }
      errno = 0;
      const dirent* entry = readdir(dir);
      if (entry == nullptr) {
        incomplete = incomplete || errno != 0;
        return names;
      }
      if (isNumber(entry->d_name))
        names.emplace_back(entry->d_name);
    }
  }

  // A process that has ended meanwhile, or whose descriptors are not ours to
  // see, holds nothing we could name; any other failure leaves the scan
  // incomplete.
  bool holdsDevice(const std::string& fdDir, dev_t device) {
    std::vector<std::string> fds;
    {
      const Directory dir = openDirectory(fdDir);
      if (!dir) {
        incomplete =
            incomplete || (errno != ENOENT && errno != ESRCH && errno != EACCES && errno != EPERM);
        return false;
      }
      fds = numbered(dir.get());
    }
    for (const std::string& fd : fds) {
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
  found.device = device.st_rdev;
  Scan scan{Deadline(limit)};
  std::vector<std::string> pids;
  {
    const Directory proc = openDirectory(procRoot);
    if (!proc || !scan.deadline.started())
      return found;
    pids = scan.numbered(proc.get());
  }
  const std::string self = std::to_string(getpid());
  for (const std::string& pid : pids) {
    if (scan.incomplete || scan.deadline.expired()) {
      scan.incomplete = true;
      break;
    }
    const std::string processDir = joinPath(procRoot, pid);
    if (pid == self || !scan.holdsDevice(joinPath(processDir, "fd"), device.st_rdev))
      continue;
    std::string name;
    readFile(joinPath(processDir, "comm").c_str(), name, kMaxNameBytes);
    while (!name.empty() && name.back() == '\n')
      name.pop_back();
    found.holders.push_back({static_cast<pid_t>(strtol(pid.c_str(), nullptr, 10)), name});
  }
  found.complete = !scan.incomplete;
  return found;
}
