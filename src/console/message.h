#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sysio/io_status.h"

// Writes "\r", `width` blanks and "\r" to `fd`.
IOStatus clearStatusLine(size_t width, int fd);

// Wipes the status line on stdout and stderr, then writes `text` to `fd` in
// one timed write. Callers end their text with a newline.
IOStatus printMessage(std::string_view text, int fd);

// Writes "<program>: <text>\n" to stderr through the console's time limit,
// with the name the program was started under, as error(3) would; the
// status line is not wiped.
IOStatus printProgramMessage(std::string_view text);

// Appends "<aa bb cc>" (lower-case hex, "<>" for no bytes) to a message.
void appendHexBytes(std::string& message, std::span<const uint8_t> bytes);
// Appends ": " and the system's text for errno value `err` to a message
// that names what failed.
void appendReason(std::string& message, int err);
// Appends one byte as two lower-case hex digits.
void appendHexByte(std::string& message, uint8_t byte);
