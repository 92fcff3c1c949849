#pragma once

// Whether the chip's tty still carries a line. A hang-up (a USB adapter
// unplugged, the other end of a pty closed) and an I/O error do not pass:
// every later transfer fails at once, so a run that meets one ends.
enum class LineState { Up, HungUp, Failed };

// After a transfer on `fd` failed: HungUp when poll reports a hang-up, else
// Failed.
LineState lineStateAfterFailure(int fd);
// What a poll of `fd` reported in `revents`: Up unless it tells of a hang-up
// or an error.
LineState lineStateFromPoll(short revents);
