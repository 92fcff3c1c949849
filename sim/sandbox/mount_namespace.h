#pragma once

// A private mount namespace for the sandbox, so that a tmpfs over /sys/class
// is seen only by the sandbox and the tool it starts.

#include <string>

namespace sim {

// Gives the calling process a mount namespace of its own whose mounts do not
// propagate back. As root it only unshares the mount namespace; otherwise it
// first makes a user namespace in which the caller is root. Must run before
// any thread is started. On failure returns false with the reason in `error`.
bool enterPrivateMountNamespace(std::string& error);

// Mounts an empty tmpfs over the directory `dir`.
bool mountScratch(const char* dir, std::string& error);

}  // namespace sim
