#pragma once

// Where the tool writes: the status line, notices and summaries to kStdout,
// every report of a failure to kStderr.
constexpr int kStdout = 1;
constexpr int kStderr = 2;

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the run opens later takes one of their numbers: console output
// would otherwise go into that file (the HEX file, the tty, a GPIO value
// file). False when one cannot be opened.
bool openMissingStandardDescriptors();
