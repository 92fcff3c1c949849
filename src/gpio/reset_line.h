#pragma once

#include <cstdint>
#include <variant>

#include "gpio/gpio_chip_line.h"
#include "gpio/gpio_line.h"
#include "gpio/line_choice.h"
#include "gpio/reset_link.h"
#include "sysio/system_roots.h"

enum class ResetLineKind { Sysfs, CharDevice };

// Which line resets the chip: a sysfs GPIO number, or a line of the GPIO
// character device.
struct ResetLineChoice {
  ResetLineKind kind = ResetLineKind::Sysfs;
  uint32_t gpio = 0;  // Sysfs
  LineChoice line;    // CharDevice
};

// The chip's reset line, whichever way it was taken: an output that starts
// high, held until release() or destruction, which leave its level as it is.
// A sysfs line is taken under `roots.gpio`.
class ResetLine {
 public:
  ResetLine();  // no line
  ResetLine(Console& console, const ResetLineChoice& choice, const SystemRoots& roots);
  ~ResetLine();
  ResetLine(const ResetLine&) = delete;
  ResetLine& operator=(const ResetLine&) = delete;

  // Whether levels can be written; false when taking the line failed.
  bool isOpen() const;
  // Whether taking the line drove it: true once its direction was set, even
  // when the line could not be taken in full.
  bool wasDriven() const;
  bool setLevel(bool level);
  // The held line as a link; empty (no setLevel) when none is held. Valid
  // while this object lives.
  ResetLink link();
  // Gives the line back (a sysfs line is unexported if this run exported it).
  void release();

 private:
  std::variant<std::monostate, GPIOLine, GPIOChipLine> line_;
};
