#pragma once

// The targets run with -close_fd_mask=3, which points descriptors 1 and 2 at
// /dev/null once the fuzzer has started: the tool's status line and reports
// would drown the fuzzer's own output. A finding of the target's own is
// written to a copy of the first stderr, taken before that happens.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace fuzz_support {

inline int& reportFd() {
  static int fd = 2;
  return fd;
}

// Call from LLVMFuzzerInitialize, which runs before the fuzzer closes
// anything.
inline void keepReportFd() {
  const int copy = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (copy >= 0)
    reportFd() = copy;
}

[[noreturn]] inline void fail(const std::string& target, const std::string& what) {
  const std::string line = target + ": " + what + "\n";
  [[maybe_unused]] const ssize_t n = write(reportFd(), line.data(), line.size());
  abort();
}

}  // namespace fuzz_support
