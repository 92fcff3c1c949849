#pragma once

#include <sys/stat.h>

#include <string>

#include "sysio/system_roots.h"

// What `st` is when it is not a device that one of the kernel's tty drivers
// serves ("character device 10:130", "a regular file"); empty for a tty. The
// drivers' device numbers come from /proc/tty/drivers, and sysfs's class
// tty counts too: a watchdog or a disk is never opened as the chip's tty,
// since opening one alone may act (a watchdog starts counting down). Where
// neither tree can be read nor knows the device, it counts as a tty, and
// the checks on the open descriptor judge.
std::string notATty(const struct stat& st, const SystemRoots& roots);
