#include "sysio/device_holders.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "sysio/deadline.h"
#include "sysio/file_helpers.h"
#include "sysio/unique_fd.h"

namespace {

// /proc/PID/comm holds at most 16 bytes with its newline.
constexpr size_t kMaxNameBytes = 64;
// Directory entries are read into a buffer on the stack, and the process
// list is reserved for this many once: the scan allocates the same on any
// ordinary system, however many processes and descriptors come and go.
constexpr size_t kEntryBufferSize = 8192;
constexpr size_t kUsualProcessCount = 32768;
constexpr size_t kPathSize = 4096;

bool isNumber(std::string_view name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// One pass over /proc, which stops where its time is up. It keeps one
// directory open at a time, so that it works with the descriptors of a
// process that has few left.
struct Scan {
  const Deadline deadline;
  bool incomplete = false;

  // Calls `visit(directory, name)` for each numbered entry of the directory
  // at `path` until it returns true; true when it did. Time running out, or
  // a directory that cannot be read to its end, leaves the scan incomplete;
  // so does one that cannot be opened, unless `mayBeGone` and it belongs to
  // a process that has ended meanwhile (also while it was being read) or
  // whose descriptors are not ours to see, which holds nothing we could name.
  template <typename Visit>
  bool anyNumbered(const char* path, Visit visit, bool mayBeGone) {
    const UniqueFd directory(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.isOpen()) {
      const bool gone = errno == ENOENT || errno == ESRCH || errno == EACCES || errno == EPERM;
      incomplete = incomplete || !(mayBeGone && gone);
      return false;
    }
    alignas(dirent64) char entries[kEntryBufferSize];
    for (;;) {
      if (deadline.expired()) {
        incomplete = true;
        return false;
      }
      const ssize_t length = getdents64(directory.get(), entries, sizeof entries);
      // A process that ended after its directory was opened (and was reaped)
      // reads as ENOENT: gone like one whose directory could not be opened.
      if (length < 0 && mayBeGone && (errno == ENOENT || errno == ESRCH))
        return false;
      if (length <= 0) {
        incomplete = incomplete || length < 0;
        return false;
      }
      for (ssize_t at = 0; at < length;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
        at += entry->d_reclen;
        if (isNumber(entry->d_name) && visit(directory.get(), entry->d_name))
          return true;
      }
    }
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
  found.limit = limit;
  Scan scan{Deadline(limit, systemClock())};
  if (!scan.deadline.started())
    return found;
  // Listed first and /proc closed again: one directory open at a time.
  std::vector<pid_t> pids;
  pids.reserve(kUsualProcessCount);
  const auto listPid = [&pids](int, const char* name) {
    pids.push_back(static_cast<pid_t>(strtol(name, nullptr, 10)));
    return false;
  };
  scan.anyNumbered(procRoot, listPid, false);
  found.listed = pids.size();
  const auto opensDevice = [&device](int fdDirectory, const char* name) {
    struct stat info {};
    return fstatat(fdDirectory, name, &info, 0) == 0 && S_ISCHR(info.st_mode) &&
           info.st_rdev == device.st_rdev;
  };
  const pid_t self = getpid();
  for (const pid_t pid : pids) {
    if (scan.incomplete || scan.deadline.expired()) {
      scan.incomplete = true;
      break;
    }
    char fdDirectory[kPathSize];
    const int length = snprintf(fdDirectory, sizeof fdDirectory, "%s/%d/fd", procRoot, pid);
    if (length < 0 || static_cast<size_t>(length) >= sizeof fdDirectory) {
      scan.incomplete = true;
      break;
    }
    if (pid == self) {
      const auto countOwn = [&opensDevice, &found](int fdDirectoryFd, const char* name) {
        found.ownDescriptors += opensDevice(fdDirectoryFd, name) ? 1 : 0;
        return false;
      };
      scan.anyNumbered(fdDirectory, countOwn, true);
      if (!scan.incomplete)
        ++found.searched;
      continue;
    }
    const bool holds = scan.anyNumbered(fdDirectory, opensDevice, true);
    if (!scan.incomplete)
      ++found.searched;
    if (!holds)
      continue;
    std::string name;
    readFile(joinPath(joinPath(procRoot, std::to_string(pid)), "comm").c_str(), name,
             kMaxNameBytes);
    while (!name.empty() && name.back() == '\n')
      name.pop_back();
    found.holders.push_back({pid, name});
  }
  found.complete = !scan.incomplete;
  return found;
}
