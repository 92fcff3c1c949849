#include "sim/sandbox/open_files.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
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
    if (n > 0 && path.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

// The parent of `pid` as /proc/<pid>/stat gives it, or 0 once it is gone.
// The command name may hold spaces and parentheses: the fields after it
// start behind the last ')'.
pid_t parentOf(pid_t pid) {
  FILE* file = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
  if (file == nullptr)
    return 0;
  char buffer[512];
  const size_t n = fread(buffer, 1, sizeof buffer - 1, file);
  fclose(file);
  buffer[n] = '\0';
  const char* end = strrchr(buffer, ')');
  char state = 0;
  int parent = 0;
  if (end == nullptr || sscanf(end + 1, " %c %d", &state, &parent) != 2)
    return 0;
  return parent;
}

bool descendsFrom(pid_t pid, pid_t ancestor) {
  // The walk ends at init (1) or the kernel (0); the bound only guards
  // against a tree that changes while it is read.
  for (int depth = 0; pid > 1 && depth < 4096; ++depth) {
    pid = parentOf(pid);
    if (pid == ancestor)
      return true;
  }
  return false;
}

}  // namespace

int descendantsHolding(const std::string& path, pid_t ancestor) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr)
    return 0;
  int count = 0;
  while (const dirent* entry = readdir(proc)) {
    if (!isNumber(entry->d_name))
      continue;
    const pid_t pid = atoi(entry->d_name);
    if (pid != ancestor && holds(std::string("/proc/") + entry->d_name + "/fd", path) &&
        descendsFrom(pid, ancestor))
      ++count;
  }
  closedir(proc);
  return count;
}

}  // namespace sim
