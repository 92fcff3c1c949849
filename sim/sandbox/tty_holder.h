#pragma once

// Another process on the chip's tty, as a gateway may have one: its own
// Z-Wave service, a getty or a terminal program. The tool must refuse the tty
// and name it; the sandbox itself holds no descriptor on the tty.

#include <sys/types.h>

#include <string>

namespace sim {

enum class TtyHolder {
  None,
  Open,       // keeps the tty open, no lock, reads nothing ("tty-holder")
  Reader,     // keeps reading it ("tty-reader")
  Exclusive,  // keeps it open with TIOCEXCL (named as the sandbox is)
};

// Starts a child that opens `tty` as `kind` says and waits there until
// stopped; returns once the tty is open. 0 for TtyHolder::None; -1 with
// `error` set when it could not be started or could not open the tty.
pid_t startTtyHolder(const std::string& tty, TtyHolder kind, std::string& error);
// Kills and reaps the child; nothing for 0.
void stopTtyHolder(pid_t holder);

}  // namespace sim
