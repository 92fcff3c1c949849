/*
 * Moves bytes through a descriptor in one call, as a whole buffer under a time limit, or as a
 * single byte after one wait, and discards pending input. Reading and writing share the same
 * templates; a direction type supplies the poll event, the system call and the status codes. The
 * public functions only choose the direction and cast the buffer. Failures come back as an
 * IOStatus, with errno translated right after the failing call.
 */
#include "sysio/timed_io.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "sysio/deadline.h"

namespace {

constexpr size_t kDrainChunk = 128;

// The two directions of a transfer differ only in these.
struct Writing {
  using Byte = const uint8_t;
  static constexpr short kEvent = POLLOUT;
  static constexpr IOStatus kFallback = IOStatus::WriteFailed;
  static constexpr IOStatus kShort = IOStatus::IncompleteWrite;
  static ssize_t transfer(int fd, Byte* bytes, size_t len) { return write(fd, bytes, len); }
};

struct Reading {
  using Byte = uint8_t;
  static constexpr short kEvent = POLLIN;
  static constexpr IOStatus kFallback = IOStatus::ReadFailed;
  static constexpr IOStatus kShort = IOStatus::IncompleteRead;
  static ssize_t transfer(int fd, Byte* bytes, size_t len) { return read(fd, bytes, len); }
};

// Does not wait or retry: a count below `len` is reported as incomplete, which includes a read of
// 0 bytes at end of file.
template <typename Direction>
IOStatus transferOnce(int fd, typename Direction::Byte* bytes, int len) {
  const ssize_t n = Direction::transfer(fd, bytes, static_cast<size_t>(len));
  if (n < 0) {
    return statusFromErrno(errno, Direction::kFallback);
  }
  return n == len ? IOStatus::OK : Direction::kShort;
}

// One time limit covers the whole buffer: each wait gets only what is left of
// it, and a transfer that completes counts even if the limit ran out meanwhile.
template <typename Direction>
IOStatus transferAll(int fd, typename Direction::Byte* bytes, size_t len, int timeoutMs) {
  pollfd pfd{fd, Direction::kEvent, 0};
  const Deadline deadline{std::chrono::milliseconds(timeoutMs), systemClock()};
  // Without a start time the limit could not be enforced, so this gives up before any byte moves.
  if (!deadline.started()) {
    return IOStatus::TimerFailed;
  }
  size_t done = 0;
  int wait = timeoutMs;
  for (;;) {
    const int ready = poll(&pfd, 1, wait);
    if (ready < 0) {
      return statusFromErrno(errno, IOStatus::PollFailed);
    }
    if (ready == 0) {
      return IOStatus::TimedOut;
    }
    // Poll promises only that something can be moved, so the count may fall short of the rest.
    // With 10 bytes wanted in 100 ms and 4 arriving at 30, `done` becomes 4 and the next poll gets
    // about 70 ms.
    const ssize_t n = Direction::transfer(fd, bytes + done, len - done);
    if (n < 0) {
      return statusFromErrno(errno, Direction::kFallback);
    }
    done += static_cast<size_t>(n);

    const int remaining = deadline.remainingMs();
    if (remaining == 0 || done >= len) {
      break;
    }
    wait = remaining;
  }
  // The loop also ends when time runs out, so the count decides: a full buffer is OK even with 0
  // ms left. On TimedOut part of the data may already have moved, and the caller is not told how
  // much.
  return done == len ? IOStatus::OK : IOStatus::TimedOut;
}

template <typename Direction>
IOStatus transferByte(int fd, typename Direction::Byte* byte, int timeoutMs) {
  pollfd pfd{fd, Direction::kEvent, 0};
  // There is a single wait, so poll's own timeout is enough and no deadline is needed. A hangup
  // also counts as ready; the read that follows then gives IncompleteRead if it meets end of file.
  const int ready = poll(&pfd, 1, timeoutMs);
  if (ready == 0) {
    return IOStatus::TimedOut;
  }
  if (ready < 0) {
    return statusFromErrno(errno, IOStatus::PollFailed);
  }
  return transferOnce<Direction>(fd, byte, 1);
}

// 0 when nothing is pending, -1 on error.
int pollPending(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, 0);
}

}  // namespace

IOStatus writeOnce(int fd, const void* data, int len) {
  return transferOnce<Writing>(fd, static_cast<const uint8_t*>(data), len);
}

IOStatus readOnce(int fd, void* buf, int len) {
  return transferOnce<Reading>(fd, static_cast<uint8_t*>(buf), len);
}

IOStatus writeAll(int fd, const void* data, size_t len, int timeoutMs) {
  return transferAll<Writing>(fd, static_cast<const uint8_t*>(data), len, timeoutMs);
}

IOStatus readAll(int fd, void* buf, size_t len, int timeoutMs) {
  return transferAll<Reading>(fd, static_cast<uint8_t*>(buf), len, timeoutMs);
}

IOStatus readByte(int fd, uint8_t* buf, int timeoutMs) {
  return transferByte<Reading>(fd, buf, timeoutMs);
}

IOStatus writeByte(int fd, uint8_t value, int timeoutMs) {
  return transferByte<Writing>(fd, &value, timeoutMs);
}

IOStatus drainInput(int fd) {
  uint8_t scratch[kDrainChunk];
  int pending = pollPending(fd);
  // Polls before each read, so a blocking descriptor is not read when nothing is pending. 300
  // waiting bytes take reads of 128, 128 and 44.
  while (pending > 0) {
    const ssize_t n = read(fd, scratch, sizeof scratch);
    if (n < 0) {
      // On a non-blocking descriptor EAGAIN means the input is already gone, which is the state
      // wanted here.
      return errno == EAGAIN ? IOStatus::OK : statusFromErrno(errno, IOStatus::ReadFailed);
    }
    // End of file (peer hung up) stays readable for poll forever: stop here.
    if (n == 0) {
      return IOStatus::IncompleteRead;
    }
    pending = pollPending(fd);
  }
  return pending == 0 ? IOStatus::OK : statusFromErrno(errno, IOStatus::PollFailed);
}
