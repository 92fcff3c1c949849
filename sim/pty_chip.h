#pragma once

// Runs a ChipModel on the master side of a pseudo-terminal in a thread of the
// calling process. The tool under test opens slavePath() as its tty.

#include <functional>
#include <memory>
#include <string>

#include "sim/chip_model.h"

namespace sim {

class PtyChip {
 public:
  explicit PtyChip(ChipConfig config = {});
  ~PtyChip();  // stops the thread, closes the master
  PtyChip(const PtyChip&) = delete;
  PtyChip& operator=(const PtyChip&) = delete;

  const std::string& slavePath() const;
  // Drives the reset line directly (thread-safe).
  void setResetLevel(int level);
  // Reads reset levels ('0'/'1' bytes) written by the tool into a FIFO, such
  // as a sysfs value file replaced by one.
  void watchResetFifo(const std::string& path);
  // Runs `f` on the model while the serving thread is held off.
  void withModel(const std::function<void(ChipModel&)>& f);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
