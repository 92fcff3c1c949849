#include "sysio/device_holders.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string_view>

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

// Reads the next numbered entry of `dir`, counting every entry read against
// `budget`; nullptr at the end or when the budget is spent.
const char* nextNumbered(DIR* dir, size_t& budget) {
  while (budget > 0) {
    const dirent* entry = readdir(dir);
    if (entry == nullptr)
      return nullptr;
    --budget;
    if (isNumber(entry->d_name))
      return entry->d_name;
  }
  return nullptr;
}

bool holdsDevice(const std::string& fdDir, dev_t device, size_t& budget) {
  const Directory dir = openDirectory(fdDir);
  if (!dir)
    return false;
  while (const char* fd = nextNumbered(dir.get(), budget)) {
    struct stat info {};
    if (stat(joinPath(fdDir, fd).c_str(), &info) == 0 && S_ISCHR(info.st_mode) &&
        info.st_rdev == device)
      return true;
  }
  return false;
}

}  // namespace

std::vector<DeviceHolder> findDeviceHolders(const char* path, const char* procRoot,
                                            size_t maxEntries) {
  std::vector<DeviceHolder> holders;
  struct stat device {};
  if (stat(path, &device) != 0 || !S_ISCHR(device.st_mode))
    return holders;
  const Directory proc = openDirectory(procRoot);
  if (!proc)
    return holders;
  const std::string self = std::to_string(getpid());
  size_t budget = maxEntries;
  while (const char* pid = nextNumbered(proc.get(), budget)) {
    const std::string processDir = joinPath(procRoot, pid);
    if (pid == self || !holdsDevice(joinPath(processDir, "fd"), device.st_rdev, budget))
      continue;
    std::string name;
    readFile(joinPath(processDir, "comm").c_str(), name, kMaxNameBytes);
    while (!name.empty() && name.back() == '\n')
      name.pop_back();
    holders.push_back({static_cast<pid_t>(strtol(pid, nullptr, 10)), name});
  }
  return holders;
}
