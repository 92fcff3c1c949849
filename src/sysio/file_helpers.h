#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sysio/io_status.h"

// Writes `text` into the existing file `path` with one write(2); `openFlags`
// are added to O_WRONLY (O_TRUNC: the text is all the file holds afterwards).
IOStatus writeFile(const char* path, std::string_view text, int openFlags = 0);
// Reads at most `maxSize` bytes of `path` with one read(2) into `out`.
IOStatus readFile(const char* path, std::string& out, size_t maxSize);
// Reads `fd` from where it stands to its end into `out`, past interruptions
// and short reads. False with errno set when a read fails, or with EFBIG once
// more than `maxSize` came; `out` then holds what came so far.
bool readToEnd(int fd, std::string& out, size_t maxSize = SIZE_MAX);

// Flushes the entries of the directory `dir` (a rename or a removal in it)
// to the disk. False with errno set when it cannot be opened or synced.
bool syncDirectory(const char* dir);

IOStatus checkExists(const char* path);
std::string joinPath(std::string_view dir, std::string_view name);
// Waits until `name` is created in `dir`; timeoutMs -1 waits without limit.
IOStatus waitForFile(const char* name, const char* dir, int timeoutMs);
IOStatus makeDirectory(const char* path);
IOStatus removeFile(const char* path);

// The pieces of `text` between any of `separators`, empty ones left out, for
// the kernel's lists. Not a string stream: this runs where descriptors may
// have run out, and the sanitizers' checks of a stream need one.
std::vector<std::string> splitText(std::string_view text, std::string_view separators);
