#pragma once

#include <array>
#include <cstdint>

using Response = std::array<uint8_t, 4>;

// Reads up to four bytes within 500 ms in all; returns how many arrived.
// Never consumes a fifth byte.
int readResponse(int fd, Response& buf);
