#pragma once

// Whether the open descriptor `fd` is a terminal of the user rather than a
// line to a chip: /dev/tty, /dev/ptmx, or the very device of the tool's own
// standard input, output or error. Device numbers are compared, so no other
// name of the same device slips through.
bool isOwnTerminal(int fd);
