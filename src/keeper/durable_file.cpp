#include "keeper/durable_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sysio/file_helpers.h"
#include "sysio/unique_fd.h"

namespace {

constexpr mode_t kFileMode = 0644;

bool failed(std::string& error, const std::string& what) {
  error = what + ": " + strerror(errno);
  return false;
}

bool writeAllOf(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    content.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool syncDirectory(const std::string& dir, std::string& error) {
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.isOpen() || fsync(fd.get()) != 0)
    return failed(error, "cannot sync " + dir);
  return true;
}

bool writeDurably(const std::string& dir, const std::string& name, std::string_view content,
                  std::string& error) {
  const std::string path = dir + "/" + name;
  const std::string temporary = path + ".tmp";
  {
    UniqueFd fd(
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    if (!fd.isOpen())
      return failed(error, "cannot create " + temporary);
    if (!writeAllOf(fd.get(), content) || fsync(fd.get()) != 0) {
      failed(error, "cannot write " + temporary);
      unlink(temporary.c_str());
      return false;
    }
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    failed(error, "cannot rename " + temporary + " to " + path);
    unlink(temporary.c_str());
    return false;
  }
  return syncDirectory(dir, error);
}

bool renameDurably(const std::string& dir, const std::string& from, const std::string& to,
                   std::string& error) {
  if (rename((dir + "/" + from).c_str(), (dir + "/" + to).c_str()) != 0)
    return failed(error, "cannot rename " + dir + "/" + from + " to " + to);
  return syncDirectory(dir, error);
}

bool removeDurably(const std::string& dir, const std::string& name, std::string& error,
                   bool directory) {
  const std::string path = dir + "/" + name;
  const int done = directory ? rmdir(path.c_str()) : unlink(path.c_str());
  if (done != 0 && errno == ENOENT)
    return true;
  if (done != 0)
    return failed(error, "cannot remove " + path);
  return syncDirectory(dir, error);
}

bool readWholeFile(const std::string& path, std::string& content, size_t maxSize) {
  content.clear();
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.isOpen() && readToEnd(fd.get(), content, maxSize);
}
