#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "gpio/line_choice.h"

// What a GPIO chip told about itself, or why it could not be read.
struct GPIOChipDescription {
  std::string path;                    // "/dev/gpiochip0"
  std::vector<std::string> lineNames;  // by offset; "" for a line without a name
  std::string error;                   // not empty: the chip could not be read, and why
};

struct LineLocation {
  std::string chipPath;
  uint32_t offset = 0;
};

// Finds the one line called `name` on the chips. A name that is nowhere, or
// on more than one line, is an error that says what was found.
bool findLineByName(std::span<const GPIOChipDescription> chips, std::string_view name,
                    LineLocation& found, std::string& error);

// The "gpiochipN" entries of `dir`, in the order of their numbers.
std::vector<std::string> listGPIOChips(const char* dir);

// Reads the chip's line names through its character device.
GPIOChipDescription describeGPIOChip(const std::string& path);

// Where the line of `choice` is: its chip and offset as given, or the one line
// of that name on the system's chips. Prints why on standard error and
// returns false when there is no such line.
bool locateLine(Console& console, const LineChoice& choice, LineLocation& found);
