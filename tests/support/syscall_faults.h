#pragma once

// Makes single calls of read, write, poll, getdents64 or the monotonic clock fail with a
// chosen errno, and records what read returns, so that error paths that real
// descriptors cannot reach on demand can be tested. The interposed functions
// are defined in timed_io_faults_test.cpp and forward to the C library unless a
// fault is armed.

#include <sys/types.h>

#include <vector>

namespace testing_support {

constexpr int kAnyFd = -2;

struct Fault {
  int err = 0;        // errno of the failure; 0 means the call goes through
  int fd = kAnyFd;    // only calls on this descriptor are matched
  int passFirst = 0;  // matching calls that go through before the one that fails
};

struct SyscallFaults {
  Fault read;
  Fault write;
  Fault poll;
  Fault getdents;
  Fault clock;  // CLOCK_MONOTONIC only; the descriptor is not looked at
  int recordFd = -1;
  std::vector<ssize_t> readResults;  // results of read on recordFd
  int pollCalls = 0;                 // calls of poll on recordFd
};

extern SyscallFaults syscallFaults;

// Disarms every fault and clears the records when the scope ends.
struct ArmedFaults {
  ArmedFaults() = default;
  ArmedFaults(const ArmedFaults&) = delete;
  ArmedFaults& operator=(const ArmedFaults&) = delete;
  ~ArmedFaults() { syscallFaults = SyscallFaults{}; }
};

}  // namespace testing_support
