#pragma once

// The long options at the front of a command line, read with getopt_long:
// "--name value" or "--name=value", names given whole.

#include <getopt.h>

#include <charconv>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace sim {

// Takes one option that getopt_long matched, with its value (nullptr for an
// option without one). False, with one line in `error`, stops the scan.
using OptionTaker =
    std::function<bool(const option& matched, const char* value, std::string& error)>;

// Scans `args` (the words after the program name) up to the first word that
// is no "--name" option, "--" included; `rest` is that word's index, or
// args.size(). On failure returns false with one line (no newline) in `error`.
bool scanLongOptions(std::span<const std::string> args, std::span<const option> table,
                     const OptionTaker& take, size_t& rest, std::string& error);

// The whole of `text` as a number in `base`: no sign the type cannot take,
// no blanks, nothing after the digits, no overflow.
template <typename T>
bool parseNumber(std::string_view text, T& value, int base = 10) {
  if (text.empty())
    return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  return ec == std::errc() && ptr == end;
}

}  // namespace sim
