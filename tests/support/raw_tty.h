#pragma once

// A tty opened and set up by the tool's own code (raw, 115200 baud, reads that
// return at once), without the lock and the exclusive use that openTTY adds.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "serial/tty.h"

namespace testing_support {

// The descriptor, or -1 when the path cannot be opened or set up.
inline int openRawTTY(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios original{};
  Console console;
  if (fd >= 0 && !configureTTY(console, fd, path.c_str(), original)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace testing_support
