#include "sim/transport/pty_link.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace sim {

bool makePtyLink(const std::string& link, const std::string& target, std::string& error) {
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      error = link + " exists and is no symbolic link";
      return false;
    }
    if (unlink(link.c_str()) != 0) {
      error = "cannot replace " + link + ": " + strerror(errno);
      return false;
    }
  }
  if (symlink(target.c_str(), link.c_str()) != 0) {
    error = "cannot link " + link + ": " + strerror(errno);
    return false;
  }
  return true;
}

void removePtyLink(const std::string& link, const std::string& target) {
  std::vector<char> buffer(target.size() + 2);
  const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
  if (n >= 0 && std::string(buffer.data(), static_cast<size_t>(n)) == target)
    unlink(link.c_str());
}

}  // namespace sim
