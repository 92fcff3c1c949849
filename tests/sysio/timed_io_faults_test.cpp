/*
 * Replaces read, write, poll, getdents64 and clock_gettime for the whole test program, so that
 * single calls can be made to fail. Each wrapper asks strikes() whether the fault set for it in
 * syscallFaults applies, and otherwise passes the call on to the C library. The tests set a fault
 * right before a timed transfer and check the status that comes back. For the drain, the wrappers
 * also record the polls and read results of one chosen descriptor.
 */
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/descriptor_pair.h"
#include "support/syscall_faults.h"
#include "sysio/timed_io.h"

namespace testing_support {
// The one instance that the wrappers below consult and that tests in other files set as well.
SyscallFaults syscallFaults;
}

namespace {

using testing_support::ArmedFaults;
using testing_support::DescriptorPair;
using testing_support::Fault;
using testing_support::kAnyFd;
using testing_support::syscallFaults;

template <typename Function>
Function next(const char* name) {
  // RTLD_NEXT finds the definition that comes after this program's own; calling the function by
  // name would end up in the wrapper again. The cast is unchecked, so the type given by the caller
  // must match the real signature.
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// True when this call must fail; counts the matching calls that go through.
bool strikes(Fault& fault, int fd) {
  // An `err` of 0 means that no fault is set. Calls on other descriptors neither fail nor use up
  // `passFirst`.
  if (fault.err == 0 || (fault.fd != kAnyFd && fault.fd != fd))
    return false;
  // With `passFirst` at 2, two matching calls go through, counting down to 1 and 0, and the third
  // fails.
  if (fault.passFirst > 0) {
    --fault.passFirst;
    return false;
  }
  errno = fault.err;
  // Makes the fault strike once only: a caller that tries again reaches the real function.
  fault.err = 0;
  return true;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  // Looked up on the first call and kept for all later ones.
  static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  if (strikes(syscallFaults.read, fd))
    return -1;
  const ssize_t n = real(fd, buf, count);
  // Only results of the real read are recorded; an injected failure has returned before this and
  // leaves no entry.
  if (fd == syscallFaults.recordFd)
    syscallFaults.readResults.push_back(n);
  return n;
}

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (strikes(syscallFaults.write, fd))
    return -1;
  return real(fd, buf, count);
}

extern "C" int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  static const auto real = next<int (*)(struct pollfd*, nfds_t, int)>("poll");
  // The first entry stands for the whole set when a fault or the recording is matched to a
  // descriptor.
  const int fd = nfds > 0 ? fds[0].fd : -1;
  // Counted before the fault is checked, so a poll made to fail counts as well.
  if (fd == syscallFaults.recordFd)
    ++syscallFaults.pollCalls;
  if (strikes(syscallFaults.poll, fd))
    return -1;
  return real(fds, nfds, timeout);
}

extern "C" ssize_t getdents64(int fd, void* buf, size_t count) {
  static const auto real = next<ssize_t (*)(int, void*, size_t)>("getdents64");
  if (strikes(syscallFaults.getdents, fd))
    return -1;
  return real(fd, buf, count);
}

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
  static const auto real = next<int (*)(clockid_t, struct timespec*)>("clock_gettime");
  // Other clocks pass without using up the fault. A clock has no descriptor, so a fault for it
  // must be set with kAnyFd.
  if (id == CLOCK_MONOTONIC && strikes(syscallFaults.clock, kAnyFd))
    return -1;
  return real(id, ts);
}

namespace {

TEST(TransferFaults, WriteErrorsMapToCodes) {
  struct Row {
    int err;
    IOStatus expected;
  };
  // EINTR is a failure like EIO. As the fault strikes only once, a writeAll that tried again would
  // succeed and return OK.
  const std::vector<Row> rows = {
      {EACCES, IOStatus::PermissionDenied}, {EPERM, IOStatus::PermissionDenied},
      {EIO, IOStatus::WriteFailed},         {EINTR, IOStatus::WriteFailed},
      {ENOMEM, IOStatus::OutOfMemory},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    auto pair = DescriptorPair::socketPair();
    ArmedFaults armed;
    syscallFaults.write = Fault{row.err, pair.writer, 0};
    EXPECT_EQ(writeOnce(pair.writer, "ab", 2), row.expected);
    syscallFaults.write = Fault{row.err, pair.writer, 0};
    EXPECT_EQ(writeAll(pair.writer, "ab", 2, 1000), row.expected);
    syscallFaults.write = Fault{row.err, pair.writer, 0};
    EXPECT_EQ(writeByte(pair.writer, 'a', 1000), row.expected);
  }
}

TEST(TransferFaults, ReadErrorsUseTheReadFallback) {
  auto pair = DescriptorPair::socketPair();
  // With input waiting, the calls below get past their wait and reach the failing read.
  ASSERT_EQ(write(pair.writer, "abcd", 4), 4);
  ArmedFaults armed;
  char buf[4];
  syscallFaults.read = Fault{EIO, pair.reader, 0};
  EXPECT_EQ(readAll(pair.reader, buf, 4, 1000), IOStatus::ReadFailed);
  // An errno with a code of its own keeps it; the read fallback is for the rest, such as EIO
  // above.
  syscallFaults.read = Fault{ENOENT, pair.reader, 0};
  EXPECT_EQ(readByte(pair.reader, reinterpret_cast<uint8_t*>(buf), 1000), IOStatus::DoesNotExist);
  // The failed calls consumed nothing.
  EXPECT_EQ(readAll(pair.reader, buf, 4, 1000), IOStatus::OK);
}

TEST(TransferFaults, PollErrorsEndEveryWait) {
  struct Row {
    int err;
    IOStatus expected;
  };
  const std::vector<Row> rows = {
      {ENOMEM, IOStatus::OutOfMemory},
      {EINTR, IOStatus::PollFailed},
      {EINVAL, IOStatus::PollFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    auto pair = DescriptorPair::socketPair();
    // These bytes stay queued through all the failing calls, because poll fails before anything is
    // read. The last drain needs them for its first chunk.
    ASSERT_EQ(write(pair.writer, "abcd", 4), 4);
    ArmedFaults armed;
    char buf[4];
    uint8_t byte;
    // Called before every transfer, since the previous fault is gone once it has struck.
    const auto failNextPoll = [&] { syscallFaults.poll = Fault{row.err, kAnyFd, 0}; };
    failNextPoll();
    EXPECT_EQ(writeAll(pair.writer, "ab", 2, 1000), row.expected);
    failNextPoll();
    EXPECT_EQ(readAll(pair.reader, buf, 4, 1000), row.expected);
    failNextPoll();
    EXPECT_EQ(readByte(pair.reader, &byte, 1000), row.expected);
    failNextPoll();
    EXPECT_EQ(writeByte(pair.writer, 1, 1000), row.expected);
    failNextPoll();
    EXPECT_EQ(drainInput(pair.reader), row.expected);
    // The second poll of the drain, after the first chunk was read.
    syscallFaults.poll = Fault{row.err, kAnyFd, 1};
    EXPECT_EQ(drainInput(pair.reader), row.expected);
  }
}

TEST(TransferFaults, ClockFailureAtStartTransfersNothing) {
  auto pair = DescriptorPair::socketPair();
  ASSERT_EQ(write(pair.writer, "abcd", 4), 4);
  ArmedFaults armed;
  char buf[4];
  // With nothing let through, the very first reading of the clock fails.
  syscallFaults.clock = Fault{EINVAL, kAnyFd, 0};
  EXPECT_EQ(writeAll(pair.writer, "xy", 2, 1000), IOStatus::TimerFailed);
  syscallFaults.clock = Fault{EINVAL, kAnyFd, 0};
  EXPECT_EQ(readAll(pair.reader, buf, 4, 1000), IOStatus::TimerFailed);
  // Neither the write nor the read moved a byte.
  EXPECT_EQ(pair.pending(), std::vector<char>({'a', 'b', 'c', 'd'}));
}

TEST(TransferFaults, ClockFailureMidwayEndsTheTransferEarly) {
  auto pair = DescriptorPair::socketPair();
  ArmedFaults armed;
  // A transfer that is already complete still counts.
  syscallFaults.clock = Fault{EINVAL, kAnyFd, 1};
  // The first clock reading goes through and a second would fail, but by then all four bytes are
  // written.
  EXPECT_EQ(writeAll(pair.writer, "abcd", 4, 5000), IOStatus::OK);

  // An incomplete one ends at once instead of waiting out its 20 s.
  ASSERT_EQ(::read(pair.reader, std::vector<char>(4).data(), 4), 4);
  // Two of the four bytes wanted, so the read below cannot finish and has to look at the clock
  // again.
  ASSERT_EQ(write(pair.writer, "ab", 2), 2);
  char buf[4];
  const auto start = std::chrono::steady_clock::now();  // reads the clock too: before arming
  syscallFaults.clock = Fault{EINVAL, kAnyFd, 1};
  EXPECT_EQ(readAll(pair.reader, buf, 4, 20000), IOStatus::TimedOut);
  // The fault has struck by now, so this reading is a real one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(DrainInputFaults, ReadsInChunksOf128) {
  auto pair = DescriptorPair::pipe();
  ArmedFaults armed;
  syscallFaults.recordFd = pair.reader;
  EXPECT_EQ(drainInput(pair.reader), IOStatus::OK);
  // On an empty pipe the single poll finds nothing and no read is made; on this blocking
  // descriptor a read would hang.
  EXPECT_TRUE(syscallFaults.readResults.empty());
  EXPECT_EQ(syscallFaults.pollCalls, 1);

  std::vector<char> bytes(300, 'p');
  ASSERT_EQ(write(pair.writer, bytes.data(), bytes.size()), 300);
  EXPECT_EQ(drainInput(pair.reader), IOStatus::OK);
  // 300 bytes are 128 + 128 + 44. The list holds this drain alone, as the first one recorded no
  // read.
  EXPECT_EQ(syscallFaults.readResults, std::vector<ssize_t>({128, 128, 44}));
}

TEST(DrainInputFaults, ReadErrors) {
  struct Row {
    int err;
    IOStatus expected;
  };
  // EAGAIN means the input is used up.
  const std::vector<Row> rows = {
      {EAGAIN, IOStatus::OK},
      {EIO, IOStatus::ReadFailed},
      {EACCES, IOStatus::PermissionDenied},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    auto pair = DescriptorPair::pipe();
    // Input must be waiting, or the drain would stop at its poll and never meet the failing read.
    ASSERT_EQ(write(pair.writer, "abc", 3), 3);
    ArmedFaults armed;
    syscallFaults.read = Fault{row.err, pair.reader, 0};
    EXPECT_EQ(drainInput(pair.reader), row.expected);
  }
}

}  // namespace
