#pragma once

#include <unistd.h>

// Closes the descriptor on every way out of the function that opened it.
struct OpenDescriptor {
  int fd;
  ~OpenDescriptor() {
    if (fd >= 0) {
      close(fd);
    }
  }
};
