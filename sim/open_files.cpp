/*
 * Counts the processes that hold a path open by reading the symlinks in each numeric /proc entry's
 * fd directory. The answer is a snapshot, since processes may start, exit or close files during
 * the scan.
 */
#include "sim/open_files.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <string>

namespace sim {
namespace {

bool isNumber(const char* name) {
  if (*name == '\0')
    return false;
  for (; *name != '\0'; ++name)
    if (!isdigit(static_cast<unsigned char>(*name)))
      return false;
  return true;
}

bool holds(const std::string& fdDir, const std::string& path) {
  DIR* dir = opendir(fdDir.c_str());
  if (dir == nullptr)
    return false;
  bool found = false;
  char target[PATH_MAX];
  while (const dirent* entry = readdir(dir)) {
    if (!isNumber(entry->d_name))
      continue;
    const std::string link = fdDir + "/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    // readlink writes no terminating NUL, so the comparison takes its length from n. It compares
    // text only: a path that is itself a symlink to the open file doesn't match.
    if (n > 0 && path.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

int processesHolding(const std::string& path, pid_t except) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr)
    return 0;
  int count = 0;
  while (const dirent* entry = readdir(proc)) {
    if (!isNumber(entry->d_name) || atoi(entry->d_name) == except)
      continue;
    if (holds(std::string("/proc/") + entry->d_name + "/fd", path))
      ++count;
  }
  closedir(proc);
  return count;
}

}  // namespace sim
