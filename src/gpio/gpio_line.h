#pragma once

#include <cstdint>
#include <string>

#include "console/console.h"
#include "sysio/io_status.h"
#include "sysio/unique_fd.h"

enum class GPIOEdge : int { None = 0, Rising = 1, Falling = 2, Both = 3 };

const char* edgeName(GPIOEdge edge);

// One sysfs GPIO line, taken over for the object's lifetime: exported if
// nobody had, its direction set, its value file kept open; given back on
// destruction: unexported if this object exported it, never left at 1 by a
// failed write; a line found exported is put back as it was found. Every
// failure prints one line with the file and the reason. Every file is found
// under `sysfsBase`, the root of the sysfs GPIO tree.
class GPIOLine {
 public:
  GPIOLine();  // the empty line: number 0, nothing open
  GPIOLine(Console& console, uint32_t number, bool output, int initialValue, const char* sysfsBase);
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
  UniqueFd valueFd;
  int exportError = 0;  // errno of a failed export write, 0 otherwise; its owner reports it

 private:
  void configureDirection(bool output, int initialValue);
  // Reads the level of a line found as an output into found_.
  bool readFoundLevel();
  bool writeDirection(const char* word);
  // A line found exported is put back as it was: its direction, and for an
  // output its level.
  void restoreFound();

  // Where its failures are told; none for the empty line, which has none.
  Console* console_ = nullptr;
  // Kept for the line's whole life: the destructor unexports through it.
  std::string base_;
  // How someone else left the line ("in", "low" or "high"); empty when this
  // object exported it or found something else.
  std::string found_;
  bool directionWritten_ = false;
  // The line may stand at 1 by our doing: "high" was written and no 0 since.
  bool mayBeHigh_ = false;
};
