#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Saves raw bytes to `path`, whole or not at all: the bytes go to a new file
// beside it, which replaces `path` (keeping its permissions) only once all
// of them are on disk. A FIFO there is written in place; a character or
// block device, and `sourcePath` (the HEX file) under any name, are refused.
// Prints its own message on failure, with the system's reason.
bool writeImageFile(const std::string& path, const std::vector<uint8_t>& bytes,
                    const char* sourcePath = nullptr);
