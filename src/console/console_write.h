#pragma once

#include <cstddef>

#include "sysio/io_status.h"

// Writes all `len` bytes to a console descriptor (1 or 2) within `timeoutMs`,
// until a console write times out: a console that does not drain (a pipe
// that nobody reads, a terminal stopped by XOFF) costs that one wait per run.
// From then on each write goes out only if its descriptor can take it right
// now, without any wait, so the flash runs at full speed and the output
// resumes as soon as the console drains again.
IOStatus writeConsole(int fd, const void* data, size_t len, int timeoutMs);
