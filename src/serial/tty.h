#pragma once

#include <termios.h>

#include "console/console.h"

#include "sysio/system_roots.h"
#include "sysio/unique_fd.h"

// Opens the chip's tty raw at 115200 baud, non-blocking, no modem control,
// for this process alone (flock and TIOCEXCL): a second run on the same tty
// fails here, before it touches anything, and so does a tty that any other
// process has open, the kernel's console, a console of the system, the
// user's own terminal, or anything that is not a tty at all (looked at
// before the open). `original` receives the settings the tty had, for
// closeTTY. Holds nothing (after printing why) on failure.
UniqueFd openTTY(Console& console, const char* path, termios& original, const SystemRoots& roots);
bool configureTTY(Console& console, int fd, const char* path, termios& original);
// Whether another process has the tty at `path` open, which is then named
// with the "in use" message. For a run that holds the tty: a holder found
// once the run had it, by a search of /proc; one that cannot finish finds
// none.
bool openedByAnother(Console& console, const char* path, const char* procRoot);
// Puts the original settings back, gives up exclusive use and closes.
void closeTTY(UniqueFd fd, const termios& original);
