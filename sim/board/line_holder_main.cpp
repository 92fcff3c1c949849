// gpio-line-holder: holds one GPIO line through the kernel's character
// device, as another program on a gateway would, until SIGINT or SIGTERM.
// Prints "held" once the line is requested.
//
//   gpio-line-holder /dev/gpiochip0 5 "some consumer"

#include <fcntl.h>
#include <linux/gpio.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int kOutFd = 1;
constexpr int kErrFd = 2;
constexpr int kUsageStatus = 2;
constexpr int kFailureStatus = 1;

void say(int fd, const std::string& text) {
  [[maybe_unused]] const ssize_t n = write(fd, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    say(kErrFd, "Usage: gpio-line-holder CHIP-DEVICE OFFSET CONSUMER\n");
    return kUsageStatus;
  }
  const std::string_view offsetText = argv[2];
  uint32_t offset = 0;
  const auto [end, ec] =
      std::from_chars(offsetText.data(), offsetText.data() + offsetText.size(), offset);
  if (ec != std::errc() || end != offsetText.data() + offsetText.size()) {
    say(kErrFd, std::string("gpio-line-holder: not an offset: ") + argv[2] + "\n");
    return kUsageStatus;
  }

  // Blocked before the request, so that a stop signal is never lost.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

  const int chip = open(argv[1], O_RDWR | O_CLOEXEC);
  if (chip < 0) {
    say(kErrFd, std::string("gpio-line-holder: ") + argv[1] + ": " + std::strerror(errno) + "\n");
    return kFailureStatus;
  }
  gpio_v2_line_request request{};
  request.offsets[0] = offset;
  request.num_lines = 1;
  request.config.flags = GPIO_V2_LINE_FLAG_INPUT;
  std::strncpy(request.consumer, argv[3], sizeof request.consumer - 1);
  if (ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &request) != 0) {
    say(kErrFd, std::string("gpio-line-holder: line ") + argv[2] + " of " + argv[1] + ": " +
                    std::strerror(errno) + "\n");
    close(chip);
    return kFailureStatus;
  }
  close(chip);
  say(kOutFd, "held\n");
  int signalNumber = 0;
  while (sigwait(&stopSignals, &signalNumber) != 0) {
  }
  close(request.fd);
  return 0;
}
