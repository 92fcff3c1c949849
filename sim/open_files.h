#pragma once

// Which processes have a file open, as /proc shows it.

#include <sys/types.h>
#include <string>

namespace sim {

// The number of processes other than `except` with a descriptor on `path`.
// Processes whose descriptors cannot be read are not counted.
int processesHolding(const std::string& path, pid_t except);

}  // namespace sim
