#pragma once

#include <sys/types.h>

// Whether the tty with device number `device` is one the kernel writes its
// messages to, as /proc/consoles or /sys/class/tty/console/active name it.
// Either list counts; one that cannot be read names nothing. The roots are
// where /proc and /sys are (sysio/system_roots.h).
bool isKernelConsole(dev_t device, const char* procRoot, const char* sysRoot);
