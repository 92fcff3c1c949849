#pragma once

// What the tests ask of a descriptor: whether it is open, and all it holds,
// read the one way (capture files, pipes, a child's output).

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace testing_support {

inline bool isOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// From the current offset until end of file, or until a non-blocking
// descriptor has nothing more; leaves `fd` open.
inline std::string readToEnd(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  return text;
}

}  // namespace testing_support
