#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "console/console.h"
#include "sysio/io_status.h"

// Writes "\r", `width` blanks and "\r" to `fd`.
IOStatus clearStatusLine(size_t width, int fd);

// The one way out for every message (errors, reports, dumps, summaries):
// the console's progress renderer first takes away what the message would mix with
// (the live line is wiped on stdout and stderr), then `text` goes to `fd` in
// one timed write, within the console's stall bound. Callers end their text
// with a newline.
IOStatus printMessage(Console& console, std::string_view text, int fd);

// The run's last word, after its outcome: a status line that shows keeps
// its text and gets its end, and `text` follows below it, with no wipe.
IOStatus printClosingMessage(Console& console, std::string_view text, int fd);

// "<program>: <text>\n" on stderr through printMessage, with the name the
// program was started under, the way the C library puts it in front of its
// own error lines.
IOStatus printProgramMessage(Console& console, std::string_view text);

// "<program>: <prefix><message>" through printProgramMessage unless OK;
// true for OK.
bool reportStatus(Console& console, IOStatus status, std::string_view prefix);
// ": OK" or the status's message, and a newline, on stdout; true for OK.
bool showStatus(Console& console, IOStatus status);

// Appends "<aa bb cc>" (lower-case hex, "<>" for no bytes) to a message.
void appendHexBytes(std::string& message, std::span<const uint8_t> bytes);
// Appends ": " and the system's text for errno value `err` to a message
// that names what failed.
void appendReason(std::string& message, int err);
// Appends one byte as two lower-case hex digits.
void appendHexByte(std::string& message, uint8_t byte);
