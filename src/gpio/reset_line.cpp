#include "gpio/reset_line.h"

#include <error.h>
#include <string.h>

#include <string>

namespace {

constexpr bool kInitialLevel = true;

struct IsOpen {
  bool operator()(const std::monostate&) const { return false; }
  bool operator()(const GPIOLine& line) const { return line.valueFd >= 0; }
  bool operator()(const GPIOChipLine& line) const { return line.requestFd >= 0; }
};

struct SetLevel {
  bool level;
  bool operator()(std::monostate&) const { return false; }
  bool operator()(GPIOLine& line) const { return line.writeValue(level); }
  bool operator()(GPIOChipLine& line) const { return line.writeValue(level); }
};

}  // namespace

ResetLine::ResetLine() = default;

ResetLine::ResetLine(const ResetLineChoice& choice) {
  if (choice.kind == ResetLineKind::CharDevice) {
    LineLocation location;
    if (locateLine(choice.line, location))
      line_.emplace<GPIOChipLine>(location, kInitialLevel);
    return;
  }
  const GPIOLine& line = line_.emplace<GPIOLine>(choice.gpio, true, kInitialLevel ? 1 : 0);
  // Kernels that number their lines from another base, or have no sysfs
  // GPIO at all, refuse the export: say why, and where the way out is.
  if (line.exportError != 0)
    error(0, 0,
          "GPIO: %s/export: %s; choose the reset line with --reset-gpio N or --reset-line LINE "
          "(see --help).",
          gpioSysfsBase, strerror(line.exportError));
}

// The held line's own destructor gives it back.
ResetLine::~ResetLine() = default;

bool ResetLine::isOpen() const {
  return std::visit(IsOpen{}, line_);
}

bool ResetLine::setLevel(bool level) {
  return std::visit(SetLevel{level}, line_);
}

void ResetLine::release() {
  // The held line's destructor closes it and, for sysfs, unexports it once.
  line_.emplace<std::monostate>();
}
