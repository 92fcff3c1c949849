#pragma once

// The settings of a tty that a chip's line must not carry and that whatever
// configured the port before may have left: two stop bits and flow control.
// Named for the sandbox's --tty-flags option and its report.

#include <termios.h>

#include <string>
#include <string_view>

namespace sim {

// "cstopb,crtscts,ixoff" (any of them, any order; "" for none) into `set`,
// the flags of each field to turn on. False for an unknown name.
bool parseTtyFlags(std::string_view list, termios& set);
// Turns on in `t` the flags that `set` holds.
void addTtyFlags(termios& t, const termios& set);
// Those of the flags that `t` holds, "cstopb crtscts ixoff" in that order,
// "none" for none of them.
std::string ttyFlagNames(const termios& t);

}  // namespace sim
