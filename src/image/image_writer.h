#pragma once

#include <sys/stat.h>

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

// The existing file that `path` names, symbolic links followed, so that a
// link stays a link; `path` itself when there is none.
std::string replacedFile(const std::string& path);

// Why the file `existing` must not be replaced by one written for `what`
// ("the image"): a device would lose its first bytes, and the HEX file
// `sourcePath`, under whatever name, would be lost. Empty when it may be.
std::string targetRefusal(const struct stat& existing, const char* sourcePath, const char* what);
