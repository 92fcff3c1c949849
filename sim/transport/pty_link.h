#pragma once

// A stable name for the simulated chip's pseudo-terminal, whose own name
// changes from run to run.

#include <string>

namespace sim {

// Makes `link` a symbolic link to `target`, replacing an older symbolic link
// (never another kind of file). On failure returns false with the reason.
bool makePtyLink(const std::string& link, const std::string& target, std::string& error);
// Removes `link` if it still points to `target`: pty numbers are reused, and
// a link left behind would lead the next user to somebody else's terminal.
void removePtyLink(const std::string& link, const std::string& target);

}  // namespace sim
