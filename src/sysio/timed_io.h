#pragma once

#include <cstddef>
#include <cstdint>

#include "sysio/io_status.h"

IOStatus writeOnce(int fd, const void* data, int len);
IOStatus readOnce(int fd, void* buf, int len);

// Whole-buffer transfers within `timeoutMs` in all, waiting in poll(2).
IOStatus writeAll(int fd, const void* data, size_t len, int timeoutMs);
IOStatus readAll(int fd, void* buf, size_t len, int timeoutMs);

IOStatus readByte(int fd, uint8_t* buf, int timeoutMs);
IOStatus writeByte(int fd, uint8_t value, int timeoutMs);

// Discards whatever input is already pending, without waiting.
IOStatus drainInput(int fd);
