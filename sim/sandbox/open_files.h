#pragma once

// Which processes have a file open, as /proc shows it.

#include <sys/types.h>
#include <string>

namespace sim {

// The number of processes below `ancestor` in the process tree (not counting
// `ancestor` itself) with a descriptor on `path`. Only descendants count: a
// pseudo-terminal's number is reused as soon as it is freed, so an unrelated
// process may hold a new pty under the same path. Processes whose descriptors
// cannot be read are not counted.
int descendantsHolding(const std::string& path, pid_t ancestor);

}  // namespace sim
