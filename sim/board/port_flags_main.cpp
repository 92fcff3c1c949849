// port-flags: prints whether a serial port has the low-latency flag, as
// TIOCGSERIAL tells it: "low_latency 1" or "low_latency 0". The board check
// samples the tool's port with it during and after a run.
//
//   port-flags /dev/ttyS0

#include <fcntl.h>
#include <linux/serial.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  constexpr int kUsageStatus = 2;
  if (argc != 2) {
    dprintf(2, "Usage: port-flags TTY-DEVICE\n");
    return kUsageStatus;
  }
  // Non-blocking and no controlling terminal: only the flags are looked at.
  const int fd = open(argv[1], O_RDONLY | O_NOCTTY | O_NONBLOCK);
  serial_struct serial{};
  if (fd < 0 || ioctl(fd, TIOCGSERIAL, &serial) != 0) {
    dprintf(2, "%s: cannot read the port's flags\n", argv[1]);
    return 1;
  }
  close(fd);
  dprintf(1, "low_latency %d\n", (serial.flags & ASYNC_LOW_LATENCY) != 0 ? 1 : 0);
  return 0;
}
