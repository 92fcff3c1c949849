#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A line of the GPIO character device as the user names it: a chip and an
// offset on it, or the line's name as the kernel reports it, to be looked up
// on every chip.
struct LineChoice {
  std::string chipPath;  // "/dev/gpiochipN" or the path given; empty: look up `name`
  uint32_t offset = 0;
  std::string name;
};

// The number N of a chip's name "gpiochipN", as /dev and the user name it;
// false for any other name.
bool parseChipName(std::string_view name, uint32_t& number);

// Parses CHIP:OFFSET (CHIP is gpiochipN or a path with a '/') or a line name.
// On failure returns false with one line (no newline) in `error`.
bool parseLineChoice(std::string_view text, LineChoice& choice, std::string& error);
