#pragma once

// qemu-user, which runs the ARM test programs on a build machine, answers the
// ioctls it does not translate (TIOCGEXCL, the GPIO chip's) with ENOSYS; a
// kernel answers an unknown request with ENOTTY, never ENOSYS. A test that
// needs the kernel's own answer skips where only the emulator answers.

#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace testing_support {

inline constexpr const char* kEmulatedIoctl = "this ioctl is answered by an emulator, not a kernel";

// The result of an ioctl call: true when no kernel saw the request.
inline bool answeredByEmulator(int result) {
  return result != 0 && errno == ENOSYS;
}

// Whether the GPIO chip's requests reach a kernel, asked of /dev/null.
inline bool gpioIoctlsAreEmulated() {
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  gpiochip_info info{};
  const bool emulated = answeredByEmulator(ioctl(devNull, GPIO_GET_CHIPINFO_IOCTL, &info));
  close(devNull);
  return emulated;
}

}  // namespace testing_support
