#pragma once

#include <cstdint>
#include <span>

#include "serial/line_state.h"
#include "sysio/deadline.h"

// The line to the chip as the programmer sees it: frames out, answer bytes
// in, within a deadline. The tool's is the chip's tty (serial/tty_link.h);
// tests put a simulated chip behind it.
struct ChipLink {
  void* context = nullptr;
  // What messages call the line: the tty's path, quoted.
  const char* name = "";
  // Sends one frame; Up unless the line is gone. A frame that did not go out
  // for any other reason shows up as a missing answer.
  LineState (*send)(void* context, std::span<const uint8_t> frame) = nullptr;
  // Waits until `buf` is full or `deadline` has passed and returns how many
  // bytes arrived; never takes more than `buf` holds. A hang-up or an I/O
  // error ends the wait at once, and `line` then tells which (it is left
  // alone otherwise).
  int (*receive)(void* context, std::span<uint8_t> buf, const Deadline& deadline,
                 LineState& line) = nullptr;
  // Discards whatever has arrived, without waiting.
  void (*drain)(void* context) = nullptr;
  // Asked when an answer goes missing: true when another process has the
  // line open and may have taken it (that process is then named on standard
  // error). Null where no other process can have the line.
  bool (*openedByAnother)(void* watcher) = nullptr;
  void* watcher = nullptr;
};
