#pragma once

// The chip's reset line as the programmer sees it: a level to write. The
// tool's is a sysfs or character-device line (gpio/reset_line.h); tests put
// the simulated chip's reset input behind it.
struct ResetLink {
  void* context = nullptr;
  // Drives the line: true holds the chip in reset. False when the level
  // could not be written.
  bool (*setLevel)(void* context, bool level) = nullptr;
};
