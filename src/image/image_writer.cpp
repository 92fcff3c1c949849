/*
 * Saves bytes under a path in one of two ways, chosen by what is there already. A regular file or
 * a free name gets a temporary file that is written, synced, closed and then renamed over the
 * target, in that order, so a failure before the rename leaves the old content alone. Anything
 * else that targetRefusal lets through is opened and written directly. Both ways end in
 * writeAndClose, which hands back the reason as text for the caller to report.
 */
#include "image/image_writer.h"

#include <errno.h>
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
// Only a FIFO can make the write wait at all.
constexpr int kWriteTimeoutMs = 10000;

// "<what><path><reason>", the reason empty or starting with ": ".
void report(const char* what, const std::string& path, const std::string& reason) {
  std::string text = what;
  appendEscapedText(text, path);
  printMessage(text + reason + "\n", kStderr);
}

std::string reasonOf(int err) {
  std::string reason;
  appendReason(reason, err);
  return reason;
}

// Writes, flushes to the disk and closes; on failure, `reason` tells why.
bool writeAndClose(UniqueFd file, const std::vector<uint8_t>& bytes, bool sync,
                   std::string& reason) {
  const IOStatus written = writeAll(file.get(), bytes.data(), bytes.size(), kWriteTimeoutMs);
  if (written != IOStatus::OK) {
    // A reader that never drains has no errno of its own.
    reason = written == IOStatus::TimedOut ? statusMessage(written) : reasonOf(errno);
    return false;
  }
  // A sync is asked for only on the temporary file, since a FIFO cannot be synced. The close is
  // checked as well because a delayed write error may surface only there, and release() gives up
  // ownership first so that the descriptor is not closed twice.
  if ((sync && fsync(file.get()) != 0) || close(file.release()) != 0) {
    reason = reasonOf(errno);
    return false;
  }
  return true;
}

}  // namespace

std::string replacedFile(const std::string& path) {
  // With a null second argument realpath allocates the result, which is why it is copied and freed
  // here.
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr)
    return path;
  std::string target = real;
  free(real);
  return target;
}

std::string targetRefusal(const struct stat& existing, const char* sourcePath, const char* what) {
  if (S_ISCHR(existing.st_mode) || S_ISBLK(existing.st_mode)) {
    return std::string(S_ISCHR(existing.st_mode) ? " is a character device"
                                                 : " is a block device") +
           ", not a file for " + what;
  }
  struct stat source {};
  // Device and inode together identify a file, so a hard link or another spelling of the path is
  // recognised too. A source that cannot be examined leads to no refusal.
  if (sourcePath != nullptr && stat(sourcePath, &source) == 0 && source.st_dev == existing.st_dev &&
      source.st_ino == existing.st_ino) {
    return " is the HEX file " + escapedText(sourcePath) + ": " + what + " is not saved over it";
  }
  return "";
}

bool writeImageFile(const std::string& path, const std::vector<uint8_t>& bytes,
                    const char* sourcePath) {
  struct stat existing {};
  const bool exists = stat(path.c_str(), &existing) == 0;
  const std::string refusal = exists ? targetRefusal(existing, sourcePath, "the image") : "";
  if (!refusal.empty()) {
    report("", path, refusal);
    return false;
  }
  std::string reason;
  if (exists && !S_ISREG(existing.st_mode)) {
    // O_NONBLOCK makes the open of a FIFO without a reader fail at once instead of hanging until
    // one appears.
    UniqueFd file(open(path.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen()) {
      report("Failed to open ", path, reasonOf(errno));
      return false;
    }
    if (!writeAndClose(std::move(file), bytes, false, reason)) {
      report("Failed to write ", path, reason);
      return false;
    }
    return true;
  }

  // A rename onto a symbolic link would replace the link, not the file behind it. For target
  // /tmp/a.bin and process 812 the temporary name is /tmp/a.bin.812.tmp.
  const std::string target = exists ? replacedFile(path) : path;
  // In the same directory, so that the rename cannot cross file systems.
  const std::string temporary = target + "." + std::to_string(getpid()) + ".tmp";
  UniqueFd file(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode));
  // Nothing is unlinked here: with O_EXCL the open also fails when the name is taken, and that
  // file is not ours to remove.
  if (!file.isOpen()) {
    report("Failed to open ", path, reasonOf(errno));
    return false;
  }
  // Set before the rename, so the file does not appear under its final name with the default mode.
  // A st_mode of 0100640 is masked to 0640.
  if (exists)
    fchmod(file.get(), existing.st_mode & kPermissionBits);
  bool written = writeAndClose(std::move(file), bytes, true, reason);
  if (written && rename(temporary.c_str(), target.c_str()) != 0) {
    reason = reasonOf(errno);
    written = false;
  }
  if (!written) {
    // The reason was turned into text earlier, so unlink may change errno without spoiling the
    // report.
    unlink(temporary.c_str());
    report("Failed to write ", path, reason);
    return false;
  }
  return true;
}
