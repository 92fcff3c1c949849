#pragma once

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the run opens later takes one of their numbers: console output
// would otherwise go into that file (the HEX file, the tty, a GPIO value
// file). False when one cannot be opened.
bool openMissingStandardDescriptors();
