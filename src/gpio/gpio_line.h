#pragma once

#include <cstdint>

#include "sysio/io_status.h"

// Root of the sysfs GPIO tree. Tests point it at a tree of their own; the
// program never changes it.
extern const char* gpioSysfsBase;

enum class GPIOEdge : int { None = 0, Rising = 1, Falling = 2, Both = 3 };

const char* edgeName(GPIOEdge edge);

// One sysfs GPIO line, taken over for the object's lifetime: exported if
// nobody had, its direction set, its value file kept open; given back on
// destruction (unexported only if this object exported it).
class GPIOLine {
 public:
  GPIOLine();  // the empty line: number 0, nothing open
  GPIOLine(uint32_t number, bool output, int initialValue);
  ~GPIOLine();
  GPIOLine(const GPIOLine&) = delete;
  GPIOLine& operator=(const GPIOLine&) = delete;

  bool writeValue(bool level);
  bool readValue(bool& level);
  bool setEdge(GPIOEdge edge);
  IOStatus waitForEdge(int timeoutMs);
  bool unexport();

  uint32_t number = 0;
  bool exported = false;
  bool ready = false;
  int valueFd = -1;
  int exportError = 0;  // errno of a failed export write, 0 otherwise

 private:
  void configureDirection(bool output, int initialValue);
};
