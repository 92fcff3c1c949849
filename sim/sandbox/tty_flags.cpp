/*
 * Maps the names of a few termios flags to their bits, in both directions, through one table.
 * Parsing fills an otherwise zeroed termios that serves as a mask, which can then be merged into
 * real settings without clearing anything there.
 */
#include "sim/sandbox/tty_flags.h"

#include <array>

namespace sim {
namespace {

struct TtyFlag {
  const char* name;
  bool control;  // in c_cflag, else in c_iflag
  tcflag_t bit;
};

constexpr std::array<TtyFlag, 3> kFlags{{
    {"cstopb", true, CSTOPB},
    {"crtscts", true, CRTSCTS},
    {"ixoff", false, IXOFF},
}};

tcflag_t& field(termios& t, const TtyFlag& flag) {
  return flag.control ? t.c_cflag : t.c_iflag;
}

}  // namespace

bool parseTtyFlags(std::string_view list, termios& set) {
  // The old content is dropped even if parsing then fails; flags named before an unknown one stay
  // set.
  set = termios{};
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    bool known = false;
    for (const TtyFlag& flag : kFlags) {
      if (name == flag.name) {
        field(set, flag) |= flag.bit;
        known = true;
      }
    }
    if (!known)
      return false;
    // A trailing comma passes, as in "cstopb,", but ",cstopb" fails on its empty first name.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return true;
}

void addTtyFlags(termios& t, const termios& set) {
  t.c_cflag |= set.c_cflag;
  t.c_iflag |= set.c_iflag;
}

std::string ttyFlagNames(const termios& t) {
  std::string names;
  for (const TtyFlag& flag : kFlags) {
    if (((flag.control ? t.c_cflag : t.c_iflag) & flag.bit) == 0)
      continue;
    // Piece by piece: GCC 12 at -O3 reports a false -Wrestrict on " " + name.
    if (!names.empty())
      names += ' ';
    names += flag.name;
  }
  return names.empty() ? "none" : names;
}

}  // namespace sim
