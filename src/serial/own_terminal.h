#pragma once

// What kind of terminal of the user, rather than a line to a chip, the open
// descriptor `fd` is. Device numbers are compared, so no other name of the
// same device slips through.
enum class UserTerminal {
  None,
  // /dev/tty, /dev/ptmx, or the very device of the tool's own standard
  // input, output or error.
  Session,
  // The controlling terminal of the tool's session, by whatever path.
  Controlling,
  // /dev/console or a virtual console, /dev/tty0 to /dev/tty63.
  SystemConsole,
};

UserTerminal userTerminalOf(int fd);
