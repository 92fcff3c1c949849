#include "gpio/gpio_chip_line.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "console/message.h"
#include "console/quoted_text.h"

namespace {

constexpr const char* kConsumer = "uartflash";
constexpr uint64_t kFirstLine = 1;  // bit 0 of a mask: the request's only line

// The uAPI is laid out alike on 32- and 64-bit kernels; a header that does
// not match it would make every request fail with EINVAL.
static_assert(sizeof(gpiochip_info) == 68);
static_assert(sizeof(gpio_v2_line_info) == 256);
static_assert(sizeof(gpio_v2_line_request) == 592);
static_assert(sizeof(gpio_v2_line_values) == 16);

// Who holds the line, as the kernel reports it; empty when it does not say.
// The holder chose the label: it reaches the terminal quoted.
std::string lineConsumer(int chipFd, uint32_t offset) {
  gpio_v2_line_info info{};
  info.offset = offset;
  if (ioctl(chipFd, GPIO_V2_GET_LINEINFO_IOCTL, &info) != 0)
    return "";
  return escapedText(std::string_view(info.consumer, strnlen(info.consumer, sizeof info.consumer)));
}

// The request's descriptor; empty with the reason printed.
UniqueFd requestOutput(Console& console, int chipFd, const LineLocation& line, bool initialLevel) {
  const std::string path = escapedText(line.chipPath);
  const std::string offset = std::to_string(line.offset);
  gpiochip_info chip{};
  if (ioctl(chipFd, GPIO_GET_CHIPINFO_IOCTL, &chip) != 0) {
    const int reason = errno;
    printProgramMessage(console,
                        "GPIO: " + path + " is not a GPIO chip: " + strerror(reason) + ".");
    return UniqueFd();
  }
  if (line.offset >= chip.lines) {
    if (chip.lines == 0)
      printProgramMessage(console, "GPIO: " + path + " has no lines.");
    else
      printProgramMessage(console, "GPIO: " + path + " has no line " + offset +
                                       ": its lines are 0 to " + std::to_string(chip.lines - 1) +
                                       ".");
    return UniqueFd();
  }

  // Every field the kernel does not read must be zero, or it refuses the request.
  gpio_v2_line_request request{};
  request.offsets[0] = line.offset;
  request.num_lines = 1;
  strncpy(request.consumer, kConsumer, sizeof request.consumer - 1);
  request.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
  // The level is set with the direction, so the line never shows another one.
  request.config.num_attrs = 1;
  request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
  request.config.attrs[0].attr.values = initialLevel ? kFirstLine : 0;
  request.config.attrs[0].mask = kFirstLine;
  if (ioctl(chipFd, GPIO_V2_GET_LINE_IOCTL, &request) == 0)
    return UniqueFd(request.fd);

  const int reason = errno;
  if (reason == EBUSY) {
    const std::string holder = lineConsumer(chipFd, line.offset);
    if (holder.empty())
      printProgramMessage(console, "GPIO: line " + offset + " of " + path + " is in use.");
    else
      printProgramMessage(
          console, "GPIO: line " + offset + " of " + path + " is in use by \"" + holder + "\".");
  } else {
    printProgramMessage(console, "GPIO: cannot request line " + offset + " of " + path + ": " +
                                     strerror(reason) + ".");
  }
  return UniqueFd();
}

}  // namespace

GPIOChipLine::GPIOChipLine() = default;

GPIOChipLine::GPIOChipLine(Console& console, const LineLocation& line, bool initialLevel)
    : console_(&console), line_(line) {
  const UniqueFd chip(open(line.chipPath.c_str(), O_RDWR | O_CLOEXEC));
  if (!chip.isOpen()) {
    const int reason = errno;
    printProgramMessage(console, "GPIO: cannot open GPIO chip " + escapedText(line.chipPath) +
                                     ": " + strerror(reason) + ".");
    return;
  }
  // The request has a descriptor of its own; the chip's is not needed after it.
  requestFd = requestOutput(console, chip.get(), line, initialLevel);
}

GPIOChipLine::~GPIOChipLine() = default;

bool GPIOChipLine::writeValue(bool level) {
  gpio_v2_line_values values{};
  values.bits = level ? kFirstLine : 0;
  values.mask = kFirstLine;
  if (!requestFd.isOpen())
    return false;
  if (ioctl(requestFd.get(), GPIO_V2_LINE_SET_VALUES_IOCTL, &values) == 0)
    return true;
  const int reason = errno;
  std::string text = "GPIO: cannot set line " + std::to_string(line_.offset) + " of " +
                     escapedText(line_.chipPath);
  appendReason(text, reason);
  printProgramMessage(*console_, text);
  return false;
}
