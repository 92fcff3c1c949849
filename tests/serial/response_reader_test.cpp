#include "serial/response_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console/status_line.h"
#include "serial/tty_link.h"
#include "support/capture.h"
#include "sysio/unique_fd.h"

// Lets one test make the next read of one descriptor find its bytes taken
// (by another reader, between poll and read): they are drained, and the read
// returns `stolenReadResult` with `stolenReadErrno`.
namespace {
std::atomic<int> stolenReadFd{-1};
ssize_t stolenReadResult = 0;
int stolenReadErrno = 0;
}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  if (fd >= 0 && stolenReadFd.exchange(-1) == fd) {
    [[maybe_unused]] const ssize_t taken = syscall(SYS_read, fd, buf, count);
    errno = stolenReadErrno;
    return stolenReadResult;
  }
  return syscall(SYS_read, fd, buf, count);
}

namespace {

using testing_support::CapturedOutput;
using testing_support::wipe;
using Clock = std::chrono::steady_clock;

struct Burst {
  int atMs;
  std::vector<uint8_t> bytes;
};

struct ReaderCase {
  const char* name;
  std::vector<Burst> script;  // what the chip's side sends, and when
  bool hangUpAfterScript;
  int expectedCount;
  Response expected;               // the whole buffer afterwards, untouched bytes included
  int minMs;                       // the call must last at least this long
  int maxMs;                       // generous: only catches waits far past the budget
  std::vector<uint8_t> leftAfter;  // still pending once the script has run
  LineState line = LineState::Up;  // as the reader tells it
};

constexpr uint8_t kS = 0xEE;  // sentinel the reader must not overwrite

class ReadResponse : public ::testing::TestWithParam<ReaderCase> {};

// Drains what is pending on a socket without waiting.
std::vector<uint8_t> pending(int fd) {
  std::vector<uint8_t> bytes;
  uint8_t b;
  while (recv(fd, &b, 1, MSG_DONTWAIT) == 1)
    bytes.push_back(b);
  return bytes;
}

TEST_P(ReadResponse, CollectsWhatArrivesWithinTheBudget) {
  const ReaderCase& c = GetParam();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const UniqueFd toolFd(sv[0]);
  const int tool = toolFd.get();
  int chip = sv[1];
  ASSERT_EQ(fcntl(tool, F_SETFL, O_NONBLOCK), 0);

  const auto start = Clock::now();
  std::thread peer([&] {
    for (const Burst& b : c.script) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(b.atMs));
      ASSERT_EQ(write(chip, b.bytes.data(), b.bytes.size()), static_cast<ssize_t>(b.bytes.size()));
    }
    if (c.hangUpAfterScript) {
      close(chip);
      chip = -1;
    }
  });

  Response buf{kS, kS, kS, kS};
  LineState line = LineState::Up;
  Console console;
  const int count = readResponse(console, descriptorLink(toolFd, "tty"), systemClock(), buf, line);
  const auto elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  peer.join();

  EXPECT_EQ(count, c.expectedCount);
  EXPECT_EQ(buf, c.expected);
  EXPECT_GE(elapsedMs, c.minMs);
  EXPECT_LE(elapsedMs, c.maxMs);
  EXPECT_EQ(pending(tool), c.leftAfter);
  EXPECT_EQ(line, c.line);
  if (chip >= 0)
    close(chip);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadResponse,
    ::testing::Values(
        ReaderCase{"FourAtOnce", {{0, {1, 2, 3, 4}}}, false, 4, {1, 2, 3, 4}, 0, 400, {}},
        ReaderCase{"NoAnswer", {}, false, 0, {kS, kS, kS, kS}, 490, 2000, {}},
        ReaderCase{"TwoOnly", {{0, {1, 2}}}, false, 2, {1, 2, kS, kS}, 490, 2000, {}},
        ReaderCase{"SixLeavesTwoQueued",
                   {{0, {1, 2, 3, 4, 5, 6}}},
                   false,
                   4,
                   {1, 2, 3, 4},
                   0,
                   400,
                   {5, 6}},
        // The budget covers the whole response, not each byte.
        ReaderCase{"TrickleOverrunsBudget",
                   {{0, {1}}, {150, {2}}, {300, {3}}, {750, {4}}},
                   false,
                   3,
                   {1, 2, 3, kS},
                   490,
                   2000,
                   {4}},
        ReaderCase{"TrickleWithinBudget",
                   {{0, {1}}, {100, {2}}, {200, {3}}, {300, {4}}},
                   false,
                   4,
                   {1, 2, 3, 4},
                   290,
                   480,
                   {}},
        ReaderCase{"LateByteStaysQueued", {{700, {9}}}, false, 0, {kS, kS, kS, kS}, 490, 2000, {9}},
        // End of file makes every read return nothing at once: the reader
        // stops there instead of spinning out the budget.
        ReaderCase{"HangUpAfterTwo",
                   {{0, {1, 2}}},
                   true,
                   2,
                   {1, 2, kS, kS},
                   0,
                   400,
                   {},
                   LineState::HungUp}),
    [](const auto& info) { return std::string(info.param.name); });

// Poll saw input, and the read found none (another reader took it): the
// answer is late, the line is up, and what comes within the budget counts.
// Only an error from the read, EIO, tells of a hang-up.
TEST(ReadResponseEmptyRead, IsALateAnswerAndOnlyEIOIsAHangUp) {
  struct Row {
    ssize_t result;
    int err;
    int expectedCount;
    LineState expectedLine;
  };
  for (const Row& row : {Row{0, 0, 4, LineState::Up}, Row{-1, EIO, 0, LineState::HungUp}}) {
    SCOPED_TRACE(row.err);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const UniqueFd tool(sv[0]);
    ASSERT_EQ(fcntl(sv[0], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(write(sv[1], "\x09\x09", 2), 2);  // taken by the other reader
    stolenReadResult = row.result;
    stolenReadErrno = row.err;
    stolenReadFd = sv[0];
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_EQ(write(sv[1], "\x01\x02\x03\x04", 4), 4);
    });
    Response buf{kS, kS, kS, kS};
    LineState line = LineState::Up;
    Console console;
    const int count = readResponse(console, descriptorLink(tool, "tty"), systemClock(), buf, line);
    late.join();
    stolenReadFd = -1;
    EXPECT_EQ(count, row.expectedCount);
    EXPECT_EQ(line, row.expectedLine);
    if (row.expectedCount == 4) {
      EXPECT_EQ(buf, (Response{1, 2, 3, 4}));
    }
    close(sv[1]);
  }
}

TEST(ReadResponseClock, WithoutAClockReportsAndReadsNothing) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const UniqueFd tool(sv[0]);
  ASSERT_EQ(write(sv[1], "\x01\x02\x03\x04", 4), 4);
  Console console;

  Response buf{kS, kS, kS, kS};
  CapturedOutput output;
  // Only the reader's own clock fails: the message's timed write still has
  // one to go out with.
  const ::Clock broken{nullptr, [](void*) -> std::optional<SteadyMs> { return std::nullopt; },
                       systemClock().sleep};
  LineState line = LineState::Up;
  const int count = readResponse(console, descriptorLink(tool, "tty"), broken, buf, line);
  output.finish();

  EXPECT_EQ(count, 0);
  EXPECT_EQ(buf, (Response{kS, kS, kS, kS}));
  EXPECT_EQ(pending(sv[0]), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(output.out(), wipe());
  EXPECT_EQ(output.err(),
            wipe() + "Error when setting up timeout timer for reading from Z-Wave gateway\n");
  close(sv[1]);
}

}  // namespace
