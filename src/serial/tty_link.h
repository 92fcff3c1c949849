#pragma once

#include <termios.h>

#include <chrono>
#include <string>

#include "console/console.h"
#include "serial/chip_link.h"
#include "serial/port_latency.h"
#include "sysio/system_roots.h"
#include "sysio/unique_fd.h"

// The chip's tty as its link, held for the object's lifetime: opened, locked
// and configured (openTTY), and unless `keepPortLatency` its receive trigger
// and low-latency mode lowered; at destruction the port's latency and the
// tty's settings go back and the tty is closed, in that order. A tty that
// could not be had (the reason printed on `console`) leaves the link empty.
class TtyLink {
 public:
  TtyLink(Console& console, const char* path, bool keepPortLatency, const SystemRoots& roots);
  ~TtyLink();
  TtyLink(const TtyLink&) = delete;
  TtyLink& operator=(const TtyLink&) = delete;

  bool isOpen() const { return fd_.isOpen(); }
  // The link over the held tty; empty (no send) when none is held. Valid
  // while this object lives.
  ChipLink link() const;

 private:
  // Searches /proc for another holder of the tty; see ChipLink.
  static bool searchForHolders(void* self);

  Console* console_;  // where a holder found mid-run is named
  std::string path_;
  const char* procRoot_;
  // A search costs time on a busy machine: the next one waits for ten times
  // as long as the last one took, so that a chip that never answers cannot
  // make the run mostly searching.
  std::chrono::steady_clock::time_point nextSearch_{};
  std::string name_;    // quoted, for the messages of a lost line
  termios original_{};  // declared before the descriptor: openTTY fills it in
  UniqueFd fd_;
  PortLatency portLatency_;  // what this run changed on the tty's port
};

// The link over an open, non-blocking descriptor of a serial line; `fd`
// must outlive the link.
ChipLink descriptorLink(const UniqueFd& fd, const char* name);
