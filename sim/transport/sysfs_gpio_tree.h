#pragma once

// A sysfs GPIO tree of our own for one line, in a directory of the caller:
// <root>/export, <root>/unexport and <root>/gpioN/{direction,value,edge}.
// Like the kernel, a write of the number to export makes the line's files
// appear before that write returns, so a reader that looks at once finds them.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace sim {

// A regular value file, or a FIFO through which the written levels reach a
// reader such as PtyChip::watchResetFifo; or one that fails its user: a link
// to /dev/full (it opens, every write fails with ENOSPC), a directory (it
// cannot be opened for writing).
enum class ValueFile { Regular, Fifo, Full, Directory };

class SysfsGpioTree {
 public:
  // `root` is an existing directory; the tree adds only what is asked for.
  SysfsGpioTree(std::string root, uint32_t number, ValueFile valueKind);
  ~SysfsGpioTree();  // stops serving export; the files stay
  SysfsGpioTree(const SysfsGpioTree&) = delete;
  SysfsGpioTree& operator=(const SysfsGpioTree&) = delete;

  // Runs after the line's files were made: at once from addLine, or on the
  // serving thread before the export write is let through. Set it first.
  void onLineCreated(std::function<void()> callback) { onLineCreated_ = std::move(callback); }

  // Makes the line as already exported, its direction file holding `direction`.
  bool addLine(std::string_view direction);
  // Makes export a FIFO and serves it: the first opener's write makes the line
  // appear with direction "in\n" before the write completes.
  bool addExport();
  // Makes an empty regular unexport file.
  bool addUnexport();
  // Runs `callback` on the serving thread (addExport first) once something
  // has written the line's direction file and closed it.
  bool onDirectionWritten(std::function<void()> callback);

  // Everything written to export so far, including a write that just returned.
  std::string exportWrites();
  // The content of the unexport file.
  std::string unexportWrites() const;

  std::string path(std::string_view name) const;        // <root>/<name>
  std::string linePath(std::string_view suffix) const;  // <root>/gpioN<suffix>
  // Why the last add* failed: "<what> <path>: <strerror>".
  const std::string& lastError() const { return lastError_; }

 private:
  bool createLine(std::string_view direction);
  bool fail(std::string_view what, const std::string& path);
  void serveExport();
  bool fillExport();
  void drainFiller();
  void collectExportWrites();

  std::string root_;
  uint32_t number_;
  ValueFile valueKind_;
  std::function<void()> onLineCreated_;
  std::function<void()> onDirectionWritten_;  // guarded by mutex_
  int directionWatch_ = -1;
  std::string lastError_;

  // The export FIFO stays full of filler bytes between writes, so a writer's
  // write (atomic, it is short) blocks until the filler is taken out.
  std::mutex mutex_;
  int exportFd_ = -1;
  int inotifyFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  size_t fillerBytes_ = 0;
  std::string exportWrites_;
  std::thread server_;
};

}  // namespace sim
