#include "gpio/gpio_line.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "sysio/file_helpers.h"

const char* gpioSysfsBase = "/sys/class/gpio";

namespace {

constexpr size_t kNumberBufferSize = 16;
// The kernel reports "in" or "out" and a newline; one short read is enough.
constexpr size_t kDirectionReadSize = 32;

constexpr const char* kEdgeNames[] = {"none", "rising", "falling", "both"};

struct NumberText {
  char text[kNumberBufferSize];
};

NumberText formatNumber(uint32_t number) {
  NumberText n;
  snprintf(n.text, sizeof n.text, "%u", number);
  return n;
}

std::string basePath(const char* name) {
  return std::string(gpioSysfsBase) + name;
}

std::string gpioPath(uint32_t number, const char* suffix) {
  return basePath("/gpio") + formatNumber(number).text + suffix;
}

void trimTrailingSpace(std::string& text) {
  while (!text.empty() && isspace(static_cast<unsigned char>(text.back())))
    text.pop_back();
}

const char* requestedDirection(bool output, int initialValue) {
  if (!output)
    return "in";
  if (initialValue == 0)
    return "low";
  if (initialValue == 1)
    return "high";
  return "out";
}

}  // namespace

const char* edgeName(GPIOEdge edge) {
  const int index = static_cast<int>(edge);
  if (index < 0 || index > static_cast<int>(GPIOEdge::Both))
    return nullptr;
  return kEdgeNames[index];
}

GPIOLine::GPIOLine() = default;

// Delegating to the empty line first makes the object complete before any
// file is touched, so an exception thrown below still runs the destructor,
// which closes the value file and gives the line back.
GPIOLine::GPIOLine(uint32_t number, bool output, int initialValue) : GPIOLine() {
  this->number = number;
  configureDirection(output, initialValue);
  if (ready)
    valueFd = open(gpioPath(number, "/value").c_str(), output ? O_RDWR : O_RDONLY);
}

GPIOLine::~GPIOLine() {
  if (valueFd >= 0)
    close(valueFd);
  valueFd = -1;
  unexport();
}

void GPIOLine::configureDirection(bool output, int initialValue) {
  const std::string directionPath = gpioPath(number, "/direction");
  std::string current;
  IOStatus status = readFile(directionPath.c_str(), current, kDirectionReadSize);
  if (status == IOStatus::DoesNotExist) {
    if (writeFile(basePath("/export").c_str(), formatNumber(number).text) != IOStatus::OK) {
      exportError = errno;
      error(0, 0, "GPIO: unable to export GPIO %u.", number);
      return;
    }
    exported = true;
    // The kernel creates the line's files while the export write runs.
    status = readFile(directionPath.c_str(), current, kDirectionReadSize);
  }
  if (status != IOStatus::OK)
    return;

  trimTrailingSpace(current);
  const char* word = requestedDirection(output, initialValue);
  // The kernel reports only "in" or "out", so "low" and "high" are always written.
  if (current == word) {
    ready = true;
    return;
  }
  ready = reportStatus(writeFile(directionPath.c_str(), word), directionPath);
}

bool GPIOLine::writeValue(bool level) {
  const char byte = level ? '1' : '0';
  return write(valueFd, &byte, 1) == 1;
}

bool GPIOLine::readValue(bool& level) {
  if (valueFd < 0)
    return false;
  // sysfs value files report the current level from offset 0 on every read.
  if (lseek(valueFd, 0, SEEK_SET) != 0)
    return false;
  char byte = 0;
  if (read(valueFd, &byte, 1) != 1)
    return false;
  if (byte != '0' && byte != '1')
    return false;
  level = byte == '1';
  return true;
}

bool GPIOLine::setEdge(GPIOEdge edge) {
  if (!ready)
    return false;
  const char* name = edgeName(edge);
  if (name == nullptr)
    return false;
  return writeFile(gpioPath(number, "/edge").c_str(), name) == IOStatus::OK;
}

IOStatus GPIOLine::waitForEdge(int timeoutMs) {
  if (valueFd < 0)
    return IOStatus::PollFailed;
  pollfd pfd{valueFd, POLLPRI, 0};
  const int result = poll(&pfd, 1, timeoutMs);
  if (result == 1)
    return IOStatus::OK;
  if (result == 0)
    return IOStatus::TimedOut;
  return IOStatus::PollFailed;
}

bool GPIOLine::unexport() {
  if (!exported)
    return true;
  if (writeFile(basePath("/unexport").c_str(), formatNumber(number).text) != IOStatus::OK) {
    error(0, 0, "GPIO: unable to unexport GPIO %u.", number);
    return false;
  }
  exported = false;
  ready = false;
  return true;
}
