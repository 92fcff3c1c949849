#include "image/image_writer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/message.h"
#include "console/quoted_text.h"
#include "sysio/standard_descriptors.h"
#include "sysio/timed_io.h"
#include "sysio/unique_fd.h"

namespace {

constexpr mode_t kNewFileMode = 0666;  // less the umask, as any new file
constexpr mode_t kPermissionBits = 07777;
// Only a FIFO or a device can make the write wait at all.
constexpr int kWriteTimeoutMs = 10000;

void report(const char* what, const std::string& path) {
  std::string text = what;
  appendEscapedText(text, path);
  printMessage(text + "\n", kStderr);
}

// Writes, flushes to the disk and closes; false on any failure.
bool writeAndClose(UniqueFd file, const std::vector<uint8_t>& bytes, bool sync) {
  if (writeAll(file.get(), bytes.data(), bytes.size(), kWriteTimeoutMs) != IOStatus::OK)
    return false;
  if (sync && fsync(file.get()) != 0)
    return false;
  return close(file.release()) == 0;
}

// The existing regular file that `path` names, symbolic links followed, so
// that a link stays a link; `path` itself when there is none.
std::string replacedFile(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr)
    return path;
  std::string target = real;
  free(real);
  return target;
}

}  // namespace

bool writeImageFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  struct stat existing {};
  const bool exists = stat(path.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    UniqueFd file(open(path.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen()) {
      report("Failed to open ", path);
      return false;
    }
    if (!writeAndClose(std::move(file), bytes, false)) {
      report("Failed to write ", path);
      return false;
    }
    return true;
  }

  const std::string target = exists ? replacedFile(path) : path;
  // In the same directory, so that the rename cannot cross file systems.
  const std::string temporary = target + "." + std::to_string(getpid()) + ".tmp";
  UniqueFd file(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode));
  if (!file.isOpen()) {
    report("Failed to open ", path);
    return false;
  }
  if (exists)
    fchmod(file.get(), existing.st_mode & kPermissionBits);
  if (!writeAndClose(std::move(file), bytes, true) ||
      rename(temporary.c_str(), target.c_str()) != 0) {
    unlink(temporary.c_str());
    report("Failed to write ", path);
    return false;
  }
  return true;
}
