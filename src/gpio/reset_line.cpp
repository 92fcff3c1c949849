#include "gpio/reset_line.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "console/message.h"

namespace {

constexpr bool kInitialLevel = true;

struct IsOpen {
  bool operator()(const std::monostate&) const { return false; }
  bool operator()(const GPIOLine& line) const { return line.valueFd.isOpen(); }
  bool operator()(const GPIOChipLine& line) const { return line.requestFd.isOpen(); }
};

// A sysfs line is driven once its direction was set ("high"), whether or
// not its value file opened afterwards.
struct WasDriven {
  bool operator()(const std::monostate&) const { return false; }
  bool operator()(const GPIOLine& line) const { return line.ready; }
  bool operator()(const GPIOChipLine& line) const { return line.requestFd.isOpen(); }
};

struct SetLevel {
  bool level;
  bool operator()(std::monostate&) const { return false; }
  bool operator()(GPIOLine& line) const { return line.writeValue(level); }
  bool operator()(GPIOChipLine& line) const { return line.writeValue(level); }
};

// What to do about a refused export. Kernels that number their lines from
// another base, have no sysfs GPIO at all, or hold the line for a driver
// refuse it: another line, or another way to name it, may help. Permissions
// and a read-only /sys are no matter of the line.
const char* exportHint(int err) {
  switch (err) {
    case EINVAL:
    case ENOENT:
    case EBUSY:
      return "; choose the reset line with --reset-gpio N or --reset-line LINE (see --help).";
    case EACCES:
    case EPERM:
      return "; this user may not export GPIO lines: run as root or as a member of the group "
             "that owns the file (see Permissions in the manual).";
    case EROFS:
      return "; /sys is mounted read-only here, as in some containers: GPIO lines cannot be "
             "exported.";
    default:
      return ".";
  }
}

}  // namespace

ResetLine::ResetLine() = default;

ResetLine::ResetLine(Console& console, const ResetLineChoice& choice, const SystemRoots& roots) {
  if (choice.kind == ResetLineKind::CharDevice) {
    LineLocation location;
    if (locateLine(console, choice.line, location))
      line_.emplace<GPIOChipLine>(console, location, kInitialLevel);
    return;
  }
  const GPIOLine& line =
      line_.emplace<GPIOLine>(console, choice.gpio, true, kInitialLevel ? 1 : 0, roots.gpio);
  // One message for one refusal: what failed, the kernel's reason, and what
  // to do about it.
  if (line.exportError != 0)
    printProgramMessage(console, "GPIO: unable to export GPIO " + std::to_string(choice.gpio) +
                                     ". " + roots.gpio + "/export: " + strerror(line.exportError) +
                                     exportHint(line.exportError));
}

// The held line's own destructor gives it back.
ResetLine::~ResetLine() = default;

bool ResetLine::isOpen() const {
  return std::visit(IsOpen{}, line_);
}

bool ResetLine::wasDriven() const {
  return std::visit(WasDriven{}, line_);
}

bool ResetLine::setLevel(bool level) {
  return std::visit(SetLevel{level}, line_);
}

ResetLink ResetLine::link() {
  if (!isOpen())
    return {};
  return {this,
          [](void* self, bool level) { return static_cast<ResetLine*>(self)->setLevel(level); }};
}

void ResetLine::release() {
  // The held line's destructor closes it and, for sysfs, unexports it once.
  line_.emplace<std::monostate>();
}
