#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "console/console.h"

// Saves raw bytes to `path`, whole or not at all (sysio/replacing_file.h):
// a file there keeps its permissions, a symbolic link there is replaced by
// the file and its target left alone. A FIFO there is written in place; a
// character or block device, and `sourcePath` (the HEX file) under any name,
// are refused, also through a link. Prints its own message on failure, with
// the system's reason.
bool writeImageFile(Console& console, const std::string& path, const std::vector<uint8_t>& bytes,
                    const char* sourcePath = nullptr);

// Writes `bytes` into the FIFO at `path` (the caller has seen one there; a
// link is not followed), in place and within a time limit, since a reader
// that never drains must not hold the run, and closes it. Prints its own
// message on failure, with the system's reason. The image writer and the
// result file's writer (app/run_result.h) share it.
bool writeFifo(Console& console, const std::string& path, const std::vector<uint8_t>& bytes);

// Why the file `existing` must not be replaced by one written for `what`
// ("the image"): a device would lose its first bytes, and the HEX file
// `sourcePath`, under whatever name, would be lost. Empty when it may be.
std::string targetRefusal(const struct stat& existing, const char* sourcePath, const char* what);
