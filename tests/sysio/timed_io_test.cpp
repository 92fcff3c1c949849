/*
 * Runs the timed reads and writes over real socket pairs and pipes and checks status, data and
 * elapsed time. Peers that are slow, silent, full or gone are played by threads, by filling the
 * writer or by closing one end. A positive limit bounds the whole transfer, and zero allows one
 * attempt. A negative limit waits as long as it takes for the first transfer, but writeAll then
 * does not wait for the rest.
 */
#include "sysio/timed_io.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/descriptor_pair.h"

namespace {

using testing_support::DescriptorPair;
using Clock = std::chrono::steady_clock;

// Tests that expect a timeout or a short write depend on this exceeding what the system buffers;
// otherwise a single write would take it all.
constexpr size_t kMoreThanASocketHolds = 4 * 1024 * 1024;
// Time bounds only guard against hangs; the machine may be slow.
constexpr auto kGenerous = std::chrono::seconds(10);

// The cast drops the fraction, so 299.9 ms counts as 299. The lower bounds in the tests lie 10 ms
// below the limit, such as 290 for 300, to leave room for this.
long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(WriteAllReadAll, MoveWholeBufferAcrossManyWaits) {
  auto pair = DescriptorPair::socketPair();
  std::vector<uint8_t> sent(kMoreThanASocketHolds);
  // 7 is odd, so the bytes run through all 256 values before they repeat: 37 gives 259, cut to 3.
  // A piece in the wrong place shows in the comparison unless it is off by a multiple of 256.
  for (size_t i = 0; i < sent.size(); ++i)
    sent[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> received(sent.size());

  // The buffer is larger than the socket holds, so both sides must loop.
  IOStatus readStatus = IOStatus::OtherError;
  std::thread reader(
      [&] { readStatus = readAll(pair.reader, received.data(), received.size(), 20000); });
  EXPECT_EQ(writeAll(pair.writer, sent.data(), sent.size(), 20000), IOStatus::OK);
  // The thread writes `readStatus` and `received`, so both may be looked at only after the join.
  reader.join();
  EXPECT_EQ(readStatus, IOStatus::OK);
  EXPECT_EQ(received, sent);
}

TEST(WriteAll, PeerThatNeverReadsTimesOutWithinTheLimit) {
  auto pair = DescriptorPair::socketPair();
  // On a blocking descriptor the write itself would wait for the peer, and the limit would never
  // be looked at again.
  DescriptorPair::setNonBlocking(pair.writer);
  std::vector<uint8_t> data(kMoreThanASocketHolds, 0x55);

  const auto start = Clock::now();
  EXPECT_EQ(writeAll(pair.writer, data.data(), data.size(), 300), IOStatus::TimedOut);
  EXPECT_GE(msSince(start), 290);
  EXPECT_LT(Clock::now() - start, kGenerous);
  // Part of the buffer went out before the socket filled up.
  EXPECT_FALSE(pair.pending().empty());
}

TEST(WriteAll, ZeroLengthStillWaitsForTheDescriptor) {
  auto writable = DescriptorPair::socketPair();
  EXPECT_EQ(writeAll(writable.writer, "", 0, 100), IOStatus::OK);

  auto full = DescriptorPair::socketPair();
  // With no room left, the wait for the descriptor runs out although there is nothing to send.
  full.fillWriter();
  const auto start = Clock::now();
  EXPECT_EQ(writeAll(full.writer, "", 0, 100), IOStatus::TimedOut);
  EXPECT_GE(msSince(start), 90);
}

TEST(WriteAll, ZeroLimitMakesExactlyOneAttempt) {
  auto pair = DescriptorPair::socketPair();
  EXPECT_EQ(writeAll(pair.writer, "abcd", 4, 0), IOStatus::OK);
  EXPECT_EQ(pair.pending(), std::vector<char>({'a', 'b', 'c', 'd'}));

  // One write cannot take it all, and no second attempt is made.
  DescriptorPair::setNonBlocking(pair.writer);
  std::vector<uint8_t> data(kMoreThanASocketHolds, 0x55);
  // The part that did go out is not reported: the status is the same as if nothing had been
  // written.
  EXPECT_EQ(writeAll(pair.writer, data.data(), data.size(), 0), IOStatus::TimedOut);
}

TEST(WriteAll, NegativeLimitWaitsForTheFirstTransferOnly) {
  auto pair = DescriptorPair::socketPair();
  DescriptorPair::setNonBlocking(pair.writer);
  std::vector<uint8_t> data(kMoreThanASocketHolds, 0x55);
  const auto start = Clock::now();
  // The empty socket takes a first part at once. What is left is not waited for, so the call ends
  // with TimedOut although no limit was given.
  EXPECT_EQ(writeAll(pair.writer, data.data(), data.size(), -1), IOStatus::TimedOut);
  EXPECT_LT(Clock::now() - start, kGenerous);
}

TEST(ReadAll, NegativeLimitWaitsWithoutLimitForInput) {
  auto pair = DescriptorPair::socketPair();
  std::thread late([&] {
    // Gives the reader time to start waiting. All four bytes then come in one write, so input in
    // pieces under a negative limit is not covered here.
    usleep(100 * 1000);
    ASSERT_EQ(write(pair.writer, "wxyz", 4), 4);
  });
  char buf[4] = {};
  EXPECT_EQ(readAll(pair.reader, buf, sizeof buf, -1), IOStatus::OK);
  late.join();
  EXPECT_EQ(std::string(buf, 4), "wxyz");
}

TEST(ReadAll, PiecesArrivingApartAreJoined) {
  auto pair = DescriptorPair::socketPair();
  std::thread slow([&] {
    // Half of the data ends the first wait; the rest comes about 50 ms later, well within the same
    // limit.
    ASSERT_EQ(write(pair.writer, "ab", 2), 2);
    usleep(50 * 1000);
    ASSERT_EQ(write(pair.writer, "cd", 2), 2);
  });
  char buf[4] = {};
  EXPECT_EQ(readAll(pair.reader, buf, sizeof buf, 5000), IOStatus::OK);
  slow.join();
  EXPECT_EQ(std::string(buf, 4), "abcd");
}

TEST(ReadAll, PeerThatNeverWritesTimesOut) {
  auto pair = DescriptorPair::socketPair();
  // Two of four bytes are not enough, and their arrival does not end the wait early.
  ASSERT_EQ(write(pair.writer, "ab", 2), 2);
  char buf[4];
  const auto start = Clock::now();
  EXPECT_EQ(readAll(pair.reader, buf, sizeof buf, 200), IOStatus::TimedOut);
  EXPECT_GE(msSince(start), 190);
  EXPECT_LT(Clock::now() - start, kGenerous);
}

TEST(ReadAll, EndOfFileIsATimeOutNotAnError) {
  auto pair = DescriptorPair::pipe();
  pair.closeWriter();
  char buf[4];
  const auto start = Clock::now();
  // At end of file a read returns 0 bytes at once, yet readAll goes on until its limit. readByte
  // reports IncompleteRead in the same state.
  EXPECT_EQ(readAll(pair.reader, buf, sizeof buf, 150), IOStatus::TimedOut);
  EXPECT_GE(msSince(start), 140);
}

// Does nothing, but has to exist: by default SIGALRM would end the process, and an ignored signal
// would not interrupt the wait.
void ignoreAlarm(int) {}

TEST(ReadAll, InterruptedWaitFailsAtOnceAndIsNotResumed) {
  struct sigaction action {};
  action.sa_handler = ignoreAlarm;  // no SA_RESTART, as the tool installs its handlers
  struct sigaction previous {};
  sigaction(SIGALRM, &action, &previous);
  itimerval timer{};
  // The interval stays zero, so the alarm comes once, after 50 ms. It has to land inside the wait,
  // so keep the steps between here and readAll short.
  timer.it_value.tv_usec = 50 * 1000;
  setitimer(ITIMER_REAL, &timer, nullptr);

  auto pair = DescriptorPair::socketPair();
  char buf[4];
  const auto start = Clock::now();
  EXPECT_EQ(readAll(pair.reader, buf, sizeof buf, 20000), IOStatus::PollFailed);
  EXPECT_LT(Clock::now() - start, kGenerous);
  // Puts the earlier handling back, so that later tests see SIGALRM as it was.
  sigaction(SIGALRM, &previous, nullptr);
}

TEST(SingleTransfers, ShortCountsAndErrorsMapToTheirCodes) {
  auto pair = DescriptorPair::pipe();
  ASSERT_EQ(write(pair.writer, "xy", 2), 2);
  char buf[4];
  // Takes both bytes and leaves the pipe empty, which the EAGAIN case below depends on.
  EXPECT_EQ(readOnce(pair.reader, buf, 4), IOStatus::IncompleteRead);
  // EAGAIN has no code of its own: the read fallback.
  DescriptorPair::setNonBlocking(pair.reader);
  EXPECT_EQ(readOnce(pair.reader, buf, 4), IOStatus::ReadFailed);
  // EBADF: the write end cannot be read.
  EXPECT_EQ(readOnce(pair.writer, buf, 1), IOStatus::ReadFailed);
  EXPECT_EQ(writeOnce(pair.reader, "x", 1), IOStatus::WriteFailed);
  EXPECT_EQ(writeOnce(pair.writer, "abc", 3), IOStatus::OK);

  auto socket = DescriptorPair::socketPair();
  // Lets the write return with a short count instead of blocking until all is taken.
  DescriptorPair::setNonBlocking(socket.writer);
  std::vector<uint8_t> data(kMoreThanASocketHolds, 1);
  EXPECT_EQ(writeOnce(socket.writer, data.data(), static_cast<int>(data.size())),
            IOStatus::IncompleteWrite);
}

TEST(SingleTransfers, WriteToAClosedPipeIsAWriteFailure) {
  // Without this the write would end the test process by SIGPIPE; ignored, it returns EPIPE.
  signal(SIGPIPE, SIG_IGN);
  auto pair = DescriptorPair::pipe();
  pair.closeReader();
  EXPECT_EQ(writeOnce(pair.writer, "x", 1), IOStatus::WriteFailed);
  EXPECT_EQ(writeAll(pair.writer, "x", 1, 100), IOStatus::WriteFailed);
}

TEST(ReadByte, PendingByteSilenceAndEndOfFile) {
  auto pair = DescriptorPair::socketPair();
  // A byte above 0x7F also shows that the value arrives without a change of sign.
  ASSERT_EQ(write(pair.writer, "\xA5", 1), 1);
  uint8_t byte = 0;
  EXPECT_EQ(readByte(pair.reader, &byte, 100), IOStatus::OK);
  EXPECT_EQ(byte, 0xA5);

  const auto start = Clock::now();
  EXPECT_EQ(readByte(pair.reader, &byte, 100), IOStatus::TimedOut);
  EXPECT_GE(msSince(start), 90);

  pair.closeWriter();
  // End of file makes the descriptor readable with nothing to read, which is told apart from the
  // silence above.
  EXPECT_EQ(readByte(pair.reader, &byte, 100), IOStatus::IncompleteRead);
}

TEST(WriteByte, WritesWhenThereIsRoomAndTimesOutWhenFull) {
  auto pair = DescriptorPair::socketPair();
  EXPECT_EQ(writeByte(pair.writer, 0x7E, 100), IOStatus::OK);
  EXPECT_EQ(pair.pending(), std::vector<char>({0x7E}));

  auto full = DescriptorPair::socketPair();
  full.fillWriter();
  EXPECT_EQ(writeByte(full.writer, 0x7E, 100), IOStatus::TimedOut);
}

TEST(DrainInput, DiscardsEverythingPending) {
  auto pair = DescriptorPair::socketPair();
  // Nothing is waiting and the descriptor blocks, so the drain must not read before it knows of
  // input.
  EXPECT_EQ(drainInput(pair.reader), IOStatus::OK);

  // More than two chunks of 128, so the drain has to loop.
  std::vector<char> bytes(300, 'p');
  ASSERT_EQ(write(pair.writer, bytes.data(), bytes.size()), 300);
  EXPECT_EQ(drainInput(pair.reader), IOStatus::OK);
  EXPECT_TRUE(pair.pending().empty());

  // Later input is not touched.
  ASSERT_EQ(write(pair.writer, "n", 1), 1);
  EXPECT_EQ(pair.pending(), std::vector<char>({'n'}));
}

// A peer that hung up leaves the descriptor readable forever; the drain must
// end anyway. Run in a child with an alarm so that a loop fails the test.
TEST(DrainInputDeathTest, EndsAtEndOfFile) {
  // The child exits with 0 only for IncompleteRead, the status of a drain that meets end of file
  // even though it discarded all 200 bytes. 3 means that the setup failed, 1 any other status. If
  // the drain loops, the alarm kills the child after 5 seconds, which is no exit with code 0
  // either.
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket peer closed" : "pipe writer closed");
    EXPECT_EXIT(
        {
          auto pair = socket ? DescriptorPair::socketPair() : DescriptorPair::pipe();
          std::vector<char> bytes(200, 'q');
          if (write(pair.writer, bytes.data(), bytes.size()) != 200)
            _exit(3);
          pair.closeWriter();
          alarm(5);
          const IOStatus status = drainInput(pair.reader);
          _exit(status == IOStatus::IncompleteRead ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace
