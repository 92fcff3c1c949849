#pragma once

#include "console/console.h"
#include "gpio/line_lookup.h"
#include "sysio/unique_fd.h"

// One line of a GPIO chip, requested as an output through the kernel's
// character device for the object's lifetime. Closing the request gives the
// line back; the kernel leaves its level as it was.
class GPIOChipLine {
 public:
  GPIOChipLine();  // no line, nothing open
  // Requests the line as an output at `initialLevel`, consumer "uartflash".
  // Does not fail visibly: afterwards `requestFd` tells, and the reason has
  // been printed on standard error.
  GPIOChipLine(Console& console, const LineLocation& line, bool initialLevel);
  ~GPIOChipLine();
  GPIOChipLine(const GPIOChipLine&) = delete;
  GPIOChipLine& operator=(const GPIOChipLine&) = delete;

  bool writeValue(bool level);

  UniqueFd requestFd;  // the kernel's descriptor of the request; empty when not held

 private:
  Console* console_ = nullptr;  // where a failed write is told
  LineLocation line_;           // for the message of a failed write
};
