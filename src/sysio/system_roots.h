#pragma once

// Where the kernel's trees are mounted. The tool passes the real ones down
// from main; tests point them at trees of their own.
struct SystemRoots {
  const char* proc = "/proc";            // who has which file open, the kernel's consoles
  const char* sys = "/sys";              // ttys' attributes (dev/char/MAJOR:MINOR), consoles
  const char* gpio = "/sys/class/gpio";  // the sysfs GPIO interface
};
