#pragma once

#include <termios.h>

// Opens the chip's tty raw at 115200 baud, non-blocking, no modem control,
// for this process alone (flock and TIOCEXCL): a second run on the same tty
// fails here, before it touches anything. `original` receives the settings
// the tty had, for closeTTY. -1 (after printing why) on failure.
int openTTY(const char* path, termios& original);
bool configureTTY(int fd, const char* path, termios& original);
// Puts the original settings back, gives up exclusive use and closes.
void closeTTY(int fd, const termios& original);
