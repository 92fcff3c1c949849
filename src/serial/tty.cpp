#include "serial/tty.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "console/message.h"

namespace {

constexpr speed_t kBaudRate = B115200;
constexpr int kStderr = 2;
constexpr const char* kOpenFailed = "openTTY: An error occurred while opening tty ";
constexpr const char* kConfigureFailed = "configureTTY: An error occurred while configuring tty ";

void reportFailure(const char* prefix, const char* path, int err) {
  std::string text = prefix;
  text += path;
  text += ": ";
  text += strerror(err);
  text += '\n';
  printMessage(text, kStderr);
}

}  // namespace

int openTTY(const char* path) {
  // Non-blocking for life: every wait on the line is a poll with a time limit.
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    reportFailure(kOpenFailed, path, errno);
    return -1;
  }
  if (!configureTTY(fd, path)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool configureTTY(int fd, const char* path) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    reportFailure(kConfigureFailed, path, errno);
    return false;
  }
  cfmakeraw(&t);
  // Keep the modem lines up when the descriptor closes, and ignore them.
  t.c_cflag &= ~HUPCL;
  t.c_cflag |= CLOCAL | CREAD;
  // Reads return at once with whatever has arrived.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, kBaudRate);
  cfsetospeed(&t, kBaudRate);
  // TCSAFLUSH drops whatever the chip sent before the line was set up.
  if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
    reportFailure(kConfigureFailed, path, errno);
    return false;
  }
  return true;
}
