/*
 * Small file and directory operations that turn the outcome of a system call into an IOStatus, or
 * into a bool with errno. Descriptors sit in a UniqueFd and heap buffers in a freeing pointer, so
 * early returns release them. The one routine with several stages waits for a name to appear: it
 * checks, sets an inotify watch, checks again, then polls and scans events until the name turns up
 * or the time is spent.
 */
#include "sysio/file_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "sysio/deadline.h"
#include "sysio/timed_io.h"
#include "sysio/unique_fd.h"

namespace {

constexpr mode_t kDirectoryMode = 0755;
constexpr int kNoLimit = -1;
// One event header plus the longest name and its NUL.
constexpr size_t kEventHeaderSize = 16;
// An inotify read fails when the buffer cannot hold the next event, so the longest name has to
// fit: 16 + 255 + 1 = 272 bytes.
constexpr size_t kEventBufferSize = kEventHeaderSize + 255 + 1;
constexpr size_t kReadBlock = 65536;

using Buffer = std::unique_ptr<char, decltype(&free)>;

Buffer allocate(size_t size) {
  return Buffer(static_cast<char*>(malloc(size)), free);
}

// Reads errno, so it has to run straight after the failed call. ENOENT becomes DoesNotExist;
// EEXIST, beyond the table, becomes OtherError.
IOStatus callStatus() {
  return statusFromErrno(errno, IOStatus::OtherError);
}

// True when the events in `bytes` include the creation of `name`.
bool eventsName(const char* bytes, size_t count, std::string_view name) {
  size_t offset = 0;
  while (offset + kEventHeaderSize <= count) {
    uint32_t nameLength = 0;
    memcpy(&nameLength, bytes + offset + offsetof(inotify_event, len), sizeof nameLength);
    const char* eventName = bytes + offset + kEventHeaderSize;
    // Keeps the comparison inside the bytes really read, whatever length the header gives.
    const size_t available = std::min<size_t>(nameLength, count - offset - kEventHeaderSize);
    // The kernel pads names with NULs, which strnlen cuts off before comparing. Events without a
    // name have length 0.
    if (nameLength != 0 && std::string_view(eventName, strnlen(eventName, available)) == name) {
      return true;
    }
    // The length includes the padding: a header with length 16 puts the next event 32 bytes on.
    offset += kEventHeaderSize + nameLength;
  }
  return false;
}

}  // namespace

IOStatus writeFile(const char* path, std::string_view text, int openFlags) {
  const UniqueFd file(open(path, O_WRONLY | openFlags));
  if (!file.isOpen()) {
    return callStatus();
  }
  return writeOnce(file.get(), text.data(), static_cast<int>(text.size()));
}

IOStatus readFile(const char* path, std::string& out, size_t maxSize) {
  const UniqueFd file(open(path, O_RDONLY));
  if (!file.isOpen()) {
    return callStatus();
  }
  // malloc(0) may legitimately return null; one spare byte keeps that apart
  // from running out of memory.
  const Buffer buffer = allocate(maxSize + 1);
  if (!buffer) {
    return IOStatus::OutOfMemory;
  }
  // A longer file is cut at `maxSize` and still gives OK. On any failure `out` keeps its old
  // content.
  const ssize_t n = read(file.get(), buffer.get(), maxSize);
  if (n < 0) {
    return IOStatus::ReadFailed;
  }
  out.assign(buffer.get(), static_cast<size_t>(n));
  return IOStatus::OK;
}

bool syncDirectory(const char* dir) {
  const UniqueFd directory(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return directory.isOpen() && fsync(directory.get()) == 0;
}

bool readToEnd(int fd, std::string& out, size_t maxSize) {
  out.clear();
  char block[kReadBlock];
  for (;;) {
    const ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return n == 0;
    out.append(block, static_cast<size_t>(n));
    // Checked after appending, so `out` may end up larger than the limit: with `maxSize` 100, a
    // 300-byte file leaves 300 bytes and EFBIG. Exactly `maxSize` bytes pass.
    if (out.size() > maxSize) {
      errno = EFBIG;
      return false;
    }
  }
}

IOStatus checkExists(const char* path) {
  return access(path, F_OK) == 0 ? IOStatus::OK : callStatus();
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string result(dir);
  // "/sys" and "/sys/" both give "/sys/x" for "x"; an empty `dir` gives the bare name, with no
  // leading slash.
  if (!result.empty() && result.back() != '/') {
    result += '/';
  }
  result += name;
  return result;
}

IOStatus waitForFile(const char* name, const char* dir, int timeoutMs) {
  const std::string path = joinPath(dir, name);
  if (checkExists(path.c_str()) == IOStatus::OK) {
    return IOStatus::OK;
  }
  const Deadline deadline{std::chrono::milliseconds(timeoutMs), systemClock()};
  // Without a limit the clock is not needed, so failing to read it matters only for a timed wait.
  if (!deadline.started() && timeoutMs != kNoLimit) {
    return IOStatus::TimerFailed;
  }
  const Buffer events = allocate(kEventBufferSize);
  if (!events) {
    return IOStatus::OutOfMemory;
  }
  const UniqueFd watch(inotify_init());
  if (!watch.isOpen()) {
    return callStatus();
  }
  if (inotify_add_watch(watch.get(), dir, IN_ONLYDIR | IN_CREATE) < 0) {
    return callStatus();
  }
  // The file may have appeared before the watch was in place.
  if (checkExists(path.c_str()) == IOStatus::OK) {
    return IOStatus::OK;
  }

  int remaining = timeoutMs;
  // A timeout of 0 never enters the loop: the two checks above decide. -1 goes to poll unchanged,
  // which then waits without end.
  while (remaining > 0 || remaining == kNoLimit) {
    pollfd pfd{watch.get(), POLLIN, 0};
    const int ready = poll(&pfd, 1, remaining);
    if (ready == 0) {
      return IOStatus::TimedOut;
    }
    if (ready < 0) {
      return statusFromErrno(errno, IOStatus::PollFailed);
    }
    const ssize_t n = read(watch.get(), events.get(), kEventBufferSize);
    if (n < 0) {
      return statusFromErrno(errno, IOStatus::ReadFailed);
    }
    if (eventsName(events.get(), static_cast<size_t>(n), name)) {
      return IOStatus::OK;
    }
    if (remaining != kNoLimit) {
      // Other names created in `dir` wake the poll too, so they must not restart the time: with
      // 500 ms and such an event at 200, the next poll gets 300.
      remaining = deadline.remainingMs();
    }
  }
  return IOStatus::TimedOut;
}

IOStatus makeDirectory(const char* path) {
  return mkdir(path, kDirectoryMode) == 0 ? IOStatus::OK : callStatus();
}

IOStatus removeFile(const char* path) {
  return unlink(path) == 0 ? IOStatus::OK : callStatus();
}

std::vector<std::string> splitText(std::string_view text, std::string_view separators) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    // Clamping npos to the size matters for the step below: npos + 1 would wrap to 0 and start
    // over. "a, b" split at ", " gives "a" and "b", the empty piece between comma and space being
    // skipped.
    const size_t end = std::min(text.find_first_of(separators, start), text.size());
    if (end > start)
      pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}
