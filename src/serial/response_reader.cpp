#include "serial/response_reader.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "console/message.h"
#include "sysio/deadline.h"
#include "sysio/standard_descriptors.h"

namespace {

// The chip answers each frame within this budget, counted from the start of
// the read, however its bytes trickle in.
constexpr int kResponseBudgetMs = 500;

// Waits up to `waitMs` for input, then takes what has arrived, at most `room`
// bytes; 0 on a timeout, an interrupted wait or a line that is gone, which
// `line` then tells. Reading a byte at a time would be the same, at a poll and
// a read per byte: the chip's answer usually arrives in one piece.
int readArrived(int fd, uint8_t* buf, int room, int waitMs, LineState& line) {
  pollfd pfd{fd, POLLIN, 0};
  if (poll(&pfd, 1, waitMs) <= 0)
    return 0;
  // What arrived before a hang-up is still the chip's.
  if ((pfd.revents & POLLIN) != 0) {
    const ssize_t n = read(fd, buf, static_cast<size_t>(room));
    if (n > 0)
      return static_cast<int>(n);
    // EIO is how a tty tells of a hang-up that poll did not report.
    if (n < 0 && errno == EIO) {
      line = LineState::HungUp;
      return 0;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      line = LineState::Failed;
      return 0;
    }
  }
  // Nothing read is no hang-up: another reader may have taken the bytes
  // that poll saw, and the answer is then late. Only poll tells of one.
  line = lineStateFromPoll(pfd.revents);
  return 0;
}

}  // namespace

int readResponse(int fd, Response& buf, LineState& line) {
  const Deadline deadline{std::chrono::milliseconds(kResponseBudgetMs)};
  if (!deadline.started()) {
    printMessage("Error when setting up timeout timer for reading from Z-Wave gateway\n", kStderr);
    return 0;
  }
  int count = 0;
  int wait = kResponseBudgetMs;
  for (;;) {
    count += readArrived(fd, &buf[static_cast<size_t>(count)], kResponseSize - count, wait, line);
    if (line != LineState::Up)
      return count;
    const int remaining = deadline.remainingMs();
    // Stop at the fourth byte: anything more stays queued for the next read.
    if (remaining == 0 || count >= kResponseSize)
      return count;
    wait = remaining;
  }
}
