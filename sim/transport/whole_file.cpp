#include "sim/transport/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sysio/file_helpers.h"

namespace sim {
namespace {

constexpr mode_t kFileMode = 0644;

bool failWith(std::string& error, const char* what, const std::string& path) {
  error = std::string(what) + " " + path + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool writeFile(const std::string& path, std::string_view bytes, std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0)
    return failWith(error, "cannot create", path);
  bool done = writeAll(fd, bytes) || failWith(error, "cannot write", path);
  if (close(fd) != 0 && done)
    done = failWith(error, "cannot write", path);
  return done;
}

bool readFile(const std::string& path, std::string& bytes, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return failWith(error, "cannot open", path);
  const bool done = readToEnd(fd, bytes) || failWith(error, "cannot read", path);
  close(fd);
  return done;
}

}  // namespace sim
