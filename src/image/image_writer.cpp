#include "image/image_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/message.h"
#include "console/quoted_text.h"
#include "sysio/replacing_file.h"
#include "sysio/standard_descriptors.h"
#include "sysio/timed_io.h"
#include "sysio/unique_fd.h"

namespace {

constexpr mode_t kNewFileMode = 0666;  // less the umask, as any new file
constexpr mode_t kPermissionBits = 07777;
// Only a FIFO can make the write wait at all.
constexpr int kWriteTimeoutMs = 10000;

// "<what><path><reason>", the reason empty or starting with ": ".
void report(Console& console, const char* what, const std::string& path,
            const std::string& reason) {
  std::string text = what;
  appendEscapedText(text, path);
  printMessage(console, text + reason + "\n", kStderr);
}

std::string reasonOf(int err) {
  std::string reason;
  appendReason(reason, err);
  return reason;
}

// Writes and closes; on failure, `reason` tells why.
bool writeAndClose(UniqueFd file, const std::vector<uint8_t>& bytes, std::string& reason) {
  const IOStatus written = writeAll(file.get(), bytes.data(), bytes.size(), kWriteTimeoutMs);
  if (written != IOStatus::OK) {
    // A reader that never drains has no errno of its own.
    reason = written == IOStatus::TimedOut ? statusMessage(written) : reasonOf(errno);
    return false;
  }
  if (close(file.release()) != 0) {
    reason = reasonOf(errno);
    return false;
  }
  return true;
}

}  // namespace

bool writeFifo(Console& console, const std::string& path, const std::vector<uint8_t>& bytes) {
  UniqueFd file(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!file.isOpen()) {
    report(console, "Failed to open ", path, reasonOf(errno));
    return false;
  }
  std::string reason;
  if (!writeAndClose(std::move(file), bytes, reason)) {
    report(console, "Failed to write ", path, reason);
    return false;
  }
  return true;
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

bool writeImageFile(Console& console, const std::string& path, const std::vector<uint8_t>& bytes,
                    const char* sourcePath) {
  // Followed for the refusals only: a link to a device or to the HEX file is
  // refused as they are.
  struct stat existing {};
  const std::string refusal =
      stat(path.c_str(), &existing) == 0 ? targetRefusal(existing, sourcePath, "the image") : "";
  if (!refusal.empty()) {
    report(console, "", path, refusal);
    return false;
  }
  struct stat named {};
  const bool exists = lstat(path.c_str(), &named) == 0;
  if (exists && S_ISFIFO(named.st_mode))
    return writeFifo(console, path, bytes);
  if (exists && S_ISDIR(named.st_mode)) {
    report(console, "Failed to open ", path, reasonOf(EISDIR));
    return false;
  }
  // A file there keeps its permissions; anything else (a link among them)
  // is replaced by a new file as any other.
  const bool replacesFile = exists && S_ISREG(named.st_mode);
  ReplacingFile file(path, replacesFile ? named.st_mode & kPermissionBits : kNewFileMode,
                     replacesFile);
  if (!file.isOpen()) {
    report(console, "Failed to open ", path, reasonOf(file.error()));
    return false;
  }
  if (!file.commit(bytes)) {
    report(console, "Failed to write ", path, reasonOf(file.error()));
    return false;
  }
  return true;
}
