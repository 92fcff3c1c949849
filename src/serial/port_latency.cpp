#include "serial/port_latency.h"

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>

#include "sysio/file_helpers.h"

namespace {

// A chip answer is 4 bytes; at this trigger level the FIFO hands it on as soon
// as its last byte is in.
constexpr int kAnswerBytes = 4;
// rx_trig_bytes reads as a small number and a newline.
constexpr size_t kMaxValueText = 16;
constexpr const char* kRxTriggerName = "rx_trig_bytes";

bool readNumber(const std::string& path, int& value) {
  std::string text;
  if (readFile(path.c_str(), text, kMaxValueText) != IOStatus::OK)
    return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end != text.data() && value > 0;
}

bool writeNumber(const std::string& path, int value) {
  return writeFile(path.c_str(), std::to_string(value) + "\n") == IOStatus::OK;
}

}  // namespace

RxTrigger lowerRxTrigger(int fd, const char* sysRoot) {
  struct stat device {};
  if (fstat(fd, &device) != 0 || !S_ISCHR(device.st_mode))
    return {};
  const std::string path = std::string(sysRoot) + "/dev/char/" +
                           std::to_string(major(device.st_rdev)) + ":" +
                           std::to_string(minor(device.st_rdev)) + "/" + kRxTriggerName;
  int before = 0;
  // A UART without a FIFO has the attribute but refuses to read it.
  if (!readNumber(path, before) || before <= kAnswerBytes || !writeNumber(path, kAnswerBytes))
    return {};
  return {path, before};
}

void restoreRxTrigger(const RxTrigger& trigger) {
  if (!trigger.path.empty())
    writeNumber(trigger.path, trigger.before);
}

bool setLowLatency(int fd) {
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY) != 0)
    return false;
  serial.flags |= static_cast<int>(ASYNC_LOW_LATENCY);
  return ioctl(fd, TIOCSSERIAL, &serial) == 0;
}

void clearLowLatency(int fd) {
  serial_struct serial{};
  // Fails on a line that hung up: a USB adapter that was pulled out took the
  // flag with it.
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0)
    return;
  serial.flags &= ~static_cast<int>(ASYNC_LOW_LATENCY);
  ioctl(fd, TIOCSSERIAL, &serial);
}

PortLatency lowerPortLatency(int fd, const char* sysRoot) {
  return {lowerRxTrigger(fd, sysRoot), setLowLatency(fd)};
}

void restorePortLatency(int fd, const PortLatency& changed) {
  if (changed.lowLatencySet)
    clearLowLatency(fd);
  restoreRxTrigger(changed.rxTrigger);
}
