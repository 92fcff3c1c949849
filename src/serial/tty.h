#pragma once

// Opens the chip's tty raw at 115200 baud, non-blocking, no modem control;
// -1 (after printing why) on failure.
int openTTY(const char* path);
bool configureTTY(int fd, const char* path);
