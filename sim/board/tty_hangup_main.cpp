// tty-hangup: hangs a tty up (TIOCVHANGUP), as systemd does to a service's
// tty before the service starts, or the kernel when the port goes away:
// every process that has it open then reads end of file and cannot write.
// The board check hangs the PL011 up this way mid-flash: its driver is
// built in and cannot be unbound. Needs CAP_SYS_ADMIN.
//
//   tty-hangup /dev/ttyAMA0

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

int main(int argc, char** argv) {
  constexpr int kUsageStatus = 2;
  if (argc != 2) {
    dprintf(2, "Usage: tty-hangup TTY-DEVICE\n");
    return kUsageStatus;
  }
  // Non-blocking and no controlling terminal: nothing waits for a carrier,
  // and this process does not become the line's session.
  const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 || ioctl(fd, TIOCVHANGUP) != 0) {
    dprintf(2, "%s: cannot hang it up: %s\n", argv[1], strerror(errno));
    return 1;
  }
  close(fd);
  return 0;
}
