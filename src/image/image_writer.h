#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Saves raw bytes to `path`, whole or not at all: the bytes go to a new file
// beside it, which replaces `path` (keeping its permissions) only once all
// of them are on disk. A device or FIFO there is written in place. Prints its
// own message on failure.
bool writeImageFile(const std::string& path, const std::vector<uint8_t>& bytes);
