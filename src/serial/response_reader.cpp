#include "serial/response_reader.h"

#include "console/message.h"
#include "sysio/timed_io.h"

namespace {

// The chip answers each frame within this budget, counted from the start of
// the read, however its bytes trickle in.
constexpr int64_t kResponseBudgetMs = 500;
constexpr int kResponseSize = 4;
constexpr int kStderr = 2;

}  // namespace

int readResponse(int fd, Response& buf) {
  const int64_t start = monotonicMs();
  if (start < 0) {
    printMessage("Error when setting up timeout timer for reading from Z-Wave gateway\n", kStderr);
    return 0;
  }
  int count = 0;
  int64_t wait = kResponseBudgetMs;
  for (;;) {
    if (readByte(fd, &buf[static_cast<size_t>(count)], static_cast<int>(wait)) == IOStatus::OK) {
      ++count;
    }
    const int64_t now = monotonicMs();
    if (now < 0)
      return count;
    const int64_t elapsed = now - start;
    if (elapsed < 0)
      return count;
    const int64_t remaining = elapsed >= kResponseBudgetMs ? 0 : kResponseBudgetMs - elapsed;
    // Stop at the fourth byte: anything more stays queued for the next read.
    if (remaining == 0 || count >= kResponseSize)
      return count;
    wait = remaining;
  }
}
