#include "gpio/gpio_line.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "console/message.h"
#include "sysio/file_helpers.h"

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

std::string gpioPath(const std::string& base, uint32_t number, const char* suffix) {
  return base + "/gpio" + formatNumber(number).text + suffix;
}

void trimTrailingSpace(std::string& text) {
  while (!text.empty() && isspace(static_cast<unsigned char>(text.back())))
    text.pop_back();
}

// "<program>: <path>: <reason>" on standard error: the status's own text, or
// the system's where the status has none (a read-only /sys, descriptors run
// out).
void reportFile(Console& console, const std::string& path, IOStatus status, int err) {
  std::string text = path;
  const char* message = statusMessage(status);
  if (*message != '\0')
    text += message;
  else
    appendReason(text, err);
  printProgramMessage(console, text);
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
GPIOLine::GPIOLine(Console& console, uint32_t number, bool output, int initialValue,
                   const char* sysfsBase)
    : GPIOLine() {
  console_ = &console;
  this->number = number;
  base_ = sysfsBase;
  configureDirection(output, initialValue);
  if (!ready)
    return;
  const std::string valuePath = gpioPath(base_, number, "/value");
  valueFd.reset(open(valuePath.c_str(), output ? O_RDWR : O_RDONLY));
  if (!valueFd.isOpen()) {
    const int reason = errno;
    std::string text = valuePath;
    appendReason(text, reason);
    printProgramMessage(*console_, text);
  }
}

GPIOLine::~GPIOLine() {
  // The value file is closed before the line is given back.
  valueFd.reset();
  if (!exported)
    restoreFound();
  unexport();
}

void GPIOLine::configureDirection(bool output, int initialValue) {
  const std::string directionPath = gpioPath(base_, number, "/direction");
  std::string current;
  IOStatus status = readFile(directionPath.c_str(), current, kDirectionReadSize);
  if (status == IOStatus::DoesNotExist) {
    // Not reported here: the line's owner knows what the line is for and
    // what to try instead, and says it all in one message.
    if (writeFile((base_ + "/export").c_str(), formatNumber(number).text) != IOStatus::OK) {
      exportError = errno;
      return;
    }
    exported = true;
    // The kernel creates the line's files while the export write runs.
    status = readFile(directionPath.c_str(), current, kDirectionReadSize);
  }
  if (status != IOStatus::OK) {
    reportFile(*console_, directionPath, status, errno);
    return;
  }

  trimTrailingSpace(current);
  // What the line's owner set is noted before anything changes, so that it
  // can be put back; a level that cannot be read could not be.
  if (!exported && current == "in")
    found_ = current;
  if (!exported && current == "out" && !readFoundLevel())
    return;
  const char* word = requestedDirection(output, initialValue);
  // The kernel reports only "in" or "out", so "low" and "high" are always written.
  if (current == word) {
    ready = true;
    return;
  }
  ready = writeDirection(word);
}

bool GPIOLine::readFoundLevel() {
  const std::string valuePath = gpioPath(base_, number, "/value");
  std::string level;
  const IOStatus status = readFile(valuePath.c_str(), level, kDirectionReadSize);
  if (status != IOStatus::OK) {
    reportFile(*console_, valuePath, status, errno);
    return false;
  }
  if (level.empty() || (level[0] != '0' && level[0] != '1')) {
    printProgramMessage(*console_, valuePath + ": not a level (0 or 1)");
    return false;
  }
  found_ = level[0] == '1' ? "high" : "low";
  return true;
}

bool GPIOLine::writeDirection(const char* word) {
  const std::string directionPath = gpioPath(base_, number, "/direction");
  // Emptied first: sysfs ignores that, and a plain file then holds the word alone.
  const IOStatus status = writeFile(directionPath.c_str(), word, O_TRUNC);
  if (status != IOStatus::OK) {
    reportFile(*console_, directionPath, status, errno);
    return false;
  }
  directionWritten_ = true;
  // "high" drives the line to 1 at once; "low" and "in" let go of it.
  mayBeHigh_ = strcmp(word, "high") == 0;
  return true;
}

void GPIOLine::restoreFound() {
  if (directionWritten_ && !found_.empty())
    writeDirection(found_.c_str());
}

bool GPIOLine::writeValue(bool level) {
  const char byte = level ? '1' : '0';
  if (write(valueFd.get(), &byte, 1) == 1) {
    mayBeHigh_ = level;
    return true;
  }
  if (valueFd.isOpen()) {
    const int reason = errno;
    std::string text = gpioPath(base_, number, "/value");
    appendReason(text, reason);
    printProgramMessage(*console_, text);
  }
  return false;
}

bool GPIOLine::readValue(bool& level) {
  if (!valueFd.isOpen())
    return false;
  // sysfs value files report the current level from offset 0 on every read.
  if (lseek(valueFd.get(), 0, SEEK_SET) != 0)
    return false;
  char byte = 0;
  if (read(valueFd.get(), &byte, 1) != 1)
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
  return writeFile(gpioPath(base_, number, "/edge").c_str(), name) == IOStatus::OK;
}

IOStatus GPIOLine::waitForEdge(int timeoutMs) {
  if (!valueFd.isOpen())
    return IOStatus::PollFailed;
  pollfd pfd{valueFd.get(), POLLPRI, 0};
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
  // Unexporting leaves an output at its level: the chip must not be left
  // held in reset by a write that failed.
  if (mayBeHigh_)
    writeDirection("low");
  if (writeFile((base_ + "/unexport").c_str(), formatNumber(number).text) != IOStatus::OK) {
    printProgramMessage(*console_, "GPIO: unable to unexport GPIO " + std::to_string(number) + ".");
    return false;
  }
  exported = false;
  ready = false;
  return true;
}
