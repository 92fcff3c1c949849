#pragma once

// Runs a ChipModel on the master side of a pseudo-terminal in a thread of the
// calling process. The tool under test opens slavePath() as its tty.
// On a board the chip serves a tty device instead, such as a UART whose line
// leads to the one the tool opens.
// Answers that the model delays are sent at their time; a rise of the reset
// line drops the ones still waiting, as a chip in reset sends nothing.
// With ChipConfig::byteTimeNs set, bytes take their time on the line in both
// directions (sim/wire_model.h). A HangUp fault closes the master: the slave
// hangs up for good.

#include <termios.h>

#include <functional>
#include <memory>
#include <string>

#include "sim/chip/chip_model.h"
#include "sim/chip/wire_model.h"

namespace sim {

class PtyChip {
 public:
  // Throws std::system_error when no pseudo-terminal can be had: test tooling
  // has no way on without one.
  explicit PtyChip(ChipConfig config = {});
  // Serves the tty device `ttyPath`, set raw at 115200 baud, instead of a
  // pseudo-terminal; slavePath() is then `ttyPath`. Throws
  // std::system_error when the device cannot be opened or set up.
  PtyChip(ChipConfig config, const std::string& ttyPath);
  ~PtyChip();  // stops the thread, closes the master
  PtyChip(const PtyChip&) = delete;
  PtyChip& operator=(const PtyChip&) = delete;

  const std::string& slavePath() const;
  // Drives the reset line directly (thread-safe).
  void setResetLevel(int level);
  // Reads reset levels ('0'/'1' bytes; others such as newlines are skipped)
  // written by the tool into a FIFO, such as a sysfs value file replaced by
  // one. Replaces a FIFO watched before. False when the FIFO cannot be opened.
  bool watchResetFifo(const std::string& path);
  // Runs `f` on the model while the serving thread is held off.
  void withModel(const std::function<void(ChipModel&)>& f);
  // Runs `observer` after every input the model takes (serial bytes or a
  // reset level), on the thread that fed it, with the model held. Keep it short.
  void onInput(std::function<void(const ChipModel&)> observer);
  // The pseudo-terminal's settings, as the tool's side has them, read
  // through the master without opening the slave; false once the master is
  // closed. Callable from the observer (it takes no lock).
  bool ttySettings(termios& settings) const;
  // The line's figures and the lower bound of the run served so far.
  WireFigures wireFigures();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
