#pragma once

// The kernel's GPIO summary in debugfs (/sys/kernel/debug/gpio), read by the
// simulated chip on a board to follow its reset line. The summary lists
// every line that someone has requested, through sysfs or the character
// device alike, with its consumer, direction and level:
//   " gpio-2042 (GPIO22              |sysfs               ) out hi "
// and lines with a name that nobody holds without the part after '|':
//   " gpio-2040 (GPIO17              )"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

struct GpioSummaryLine {
  uint32_t number = 0;   // the kernel's global GPIO number
  std::string name;      // the line's name, "" when it has none
  std::string consumer;  // "" when nobody holds the line
  bool requested = false;
  bool output = false;
  int level = -1;  // the physical level, 1 or 0; -1 when not requested or unknown ("?")
};

// One line of the summary; nothing for chip headers and anything else.
std::optional<GpioSummaryLine> parseGpioSummaryLine(std::string_view line);

// What the summary says about GPIO `number` as a driver of the chip's reset
// input: 1 or 0 while someone holds it as an output at that level; nothing
// while it is not driven (not requested, an input, or absent), when the
// input keeps what it had.
std::optional<int> drivenLevel(std::string_view summary, uint32_t number);

}  // namespace sim
