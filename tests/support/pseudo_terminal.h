#pragma once

// A pseudo-terminal for tests that need the path of a tty: the master side
// stays open, so the slave path names a live terminal, for the object's life.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace testing_support {

class PseudoTerminal {
 public:
  PseudoTerminal() : master_(posix_openpt(O_RDWR | O_NOCTTY)) {
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
      const char* name = ptsname(master_);
      if (name != nullptr)
        slavePath_ = name;
    }
  }
  ~PseudoTerminal() {
    if (master_ >= 0)
      close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool ok() const { return !slavePath_.empty(); }
  const std::string& slavePath() const { return slavePath_; }

 private:
  int master_;
  std::string slavePath_;
};

}  // namespace testing_support
