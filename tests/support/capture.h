#pragma once

// Captures what the code under test writes to descriptors 1 and 2, byte for
// byte, by pointing them at temporary files for the lifetime of a scope.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "support/descriptor_reads.h"

namespace testing_support {

// A scratch file that goes away with its last descriptor.
inline int unlinkedScratchFile() {
  char name[] = "/tmp/uartflash-capture-XXXXXX";
  const int fd = mkstemp(name);
  unlink(name);
  return fd;
}

// Everything written to the file `fd` from its start; closes it.
inline std::string readFromStartAndClose(int fd) {
  lseek(fd, 0, SEEK_SET);
  std::string text = readToEnd(fd);
  close(fd);
  return text;
}

class CapturedOutput {
 public:
  CapturedOutput() {
    fflush(stdout);
    fflush(stderr);
    redirect(1, savedOut_, fileOut_);
    redirect(2, savedErr_, fileErr_);
  }
  ~CapturedOutput() { finish(); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Restores the descriptors; afterwards out() and err() hold what was written.
  void finish() {
    if (finished_)
      return;
    finished_ = true;
    fflush(stdout);
    fflush(stderr);
    out_ = restore(1, savedOut_, fileOut_);
    err_ = restore(2, savedErr_, fileErr_);
  }
  const std::string& out() {
    finish();
    return out_;
  }
  const std::string& err() {
    finish();
    return err_;
  }

 private:
  static void redirect(int fd, int& saved, int& file) {
    file = unlinkedScratchFile();
    saved = dup(fd);
    dup2(file, fd);
  }
  static std::string restore(int fd, int saved, int file) {
    dup2(saved, fd);
    close(saved);
    return readFromStartAndClose(file);
  }

  int savedOut_ = -1, savedErr_ = -1, fileOut_ = -1, fileErr_ = -1;
  bool finished_ = false;
  std::string out_, err_;
};

// The 82-byte wipe that precedes every message when no status line shows.
inline std::string wipe(size_t width = 80) {
  // Filled in place: GCC 12 at -O3 warns (-Wrestrict) about an insert at the
  // front of a string that it cannot prove does not overlap.
  std::string text(width + 2, ' ');
  text.front() = '\r';
  text.back() = '\r';
  return text;
}

// What the program's own message (a GPIO error, a status report) writes to
// standard error in a process that shows no status line: the wipe, then the
// text after the program's name, as error(3) put it.
inline std::string programMessage(const std::string& text) {
  return wipe() + program_invocation_name + ": " + text + "\n";
}

}  // namespace testing_support
