#pragma once

// A tty opened and set up the way the tool sets up its own: raw, 115200 baud,
// no hang-up on close, reads that return at once.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace testing_support {

// The descriptor, or -1 when the path cannot be opened.
inline int openRawTTY(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0)
    return -1;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  t.c_cflag &= ~HUPCL;
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  tcsetattr(fd, TCSAFLUSH, &t);
  return fd;
}

}  // namespace testing_support
