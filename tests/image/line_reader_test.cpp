/*
 * Checks how the bytes of a file descriptor are split into lines: text built in memory goes
 * through a regular file or a FIFO, and the lines that come back are compared with those put in.
 * readAll calls the reader until the status is no longer Line and gathers lines, last status and
 * line number in an Outcome. Sizes derive from kMaxLineLength and kReadChunkBytes, so the cases
 * follow when these change.
 */
#include "image/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fifo_feeder.h"
#include "support/temp_dir.h"

namespace {

using testing_support::FifoFeeder;
using testing_support::TempDir;

struct Outcome {
  std::vector<std::string> lines;
  HexLineStatus last = HexLineStatus::Line;
  size_t lastLineNumber = 0;
};

Outcome readAll(int fd) {
  LineReader reader{.fd = fd};
  Outcome outcome;
  std::string_view line;
  while ((outcome.last = readLine(reader, line)) == HexLineStatus::Line) {
    // A string_view owns no text, so the line is copied before the next call.
    outcome.lines.emplace_back(line);
    EXPECT_EQ(reader.lineNumber, outcome.lines.size());
  }
  // After TooLong this is the number of the refused line, which is not among the lines.
  outcome.lastLineNumber = reader.lineNumber;
  return outcome;
}

Outcome readFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  Outcome outcome = readAll(fd);
  close(fd);
  return outcome;
}

// The same bytes through a pipe in pieces of odd sizes, so that reads end
// anywhere in a line.
Outcome readThroughFifo(const TempDir& dir, const std::string& content) {
  const std::vector<size_t> pieces = {1, 7, 4095, 4097, 13, 1024, 1025, 3000, 2};
  size_t at = 0, piece = 0;
  FifoFeeder feeder(
      dir.file("fifo"),
      [&](std::string& block) {
        const size_t size = std::min(pieces[piece++ % pieces.size()], content.size() - at);
        block = content.substr(at, size);
        at += size;
        // False once the content is used up; the block is then empty.
        return size != 0;
      },
      FifoFeeder::AtEnd::Close);
  EXPECT_TRUE(feeder.started());
  // With O_NONBLOCK a read from a pipe that is empty for the moment fails with EAGAIN instead of
  // waiting, which must not end the reading early.
  const int fd = open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  Outcome outcome = readAll(fd);
  close(fd);
  return outcome;
}

// Lines of every length up to the limit, empty ones and CRs among them, over
// many buffers: each comes out whole and in order, wherever the buffer ends.
TEST(LineReader, SplitsLinesAcrossBufferEnds) {
  std::vector<std::string> lines;
  for (size_t length = 0; length <= kMaxLineLength; length += 37)
    lines.push_back(std::string(length, static_cast<char>('a' + length % 26)));
  // The CR of a CR LF line end does not count.
  lines.push_back(std::string(kMaxLineLength, 'z') + "\r");
  // An empty line is tested here and not at the end: without its line feed an empty last line
  // would leave no trace in the text, and one list could not serve both rounds.
  lines.push_back("");
  lines.push_back(std::string(kMaxLineLength, 'y'));
  std::string content;
  for (const std::string& line : lines)
    content += line + "\n";
  ASSERT_GT(content.size(), 3 * kReadChunkBytes);

  TempDir dir;
  for (const bool lastLineFeed : {true, false}) {
    SCOPED_TRACE(lastLineFeed ? "last line ends in a line feed" : "last line without line feed");
    const std::string text = lastLineFeed ? content : content.substr(0, content.size() - 1);
    const Outcome fromFile = readFile(dir.write("lines", text));
    EXPECT_EQ(fromFile.lines, lines);
    EXPECT_EQ(fromFile.last, HexLineStatus::End);
    const Outcome fromFifo = readThroughFifo(dir, text);
    EXPECT_EQ(fromFifo.lines, lines);
    EXPECT_EQ(fromFifo.last, HexLineStatus::End);
    // The directory outlives the round, so the name is freed for the next FIFO.
    unlink(dir.file("fifo").c_str());
  }
}

TEST(LineReader, RefusesTheFirstLineOverTheLimitWithItsNumber) {
  const std::string fill = std::string(1000, 'f') + "\n";
  std::string before;
  while (before.size() < 2 * kReadChunkBytes)
    before += fill;
  const size_t linesBefore = before.size() / fill.size();
  struct Case {
    const char* what;
    std::string content;
  };
  // In the last case one CR belongs to the line end and the other counts: kMaxLineLength + 1.
  const std::vector<Case> cases = {
      {"with its line feed", before + std::string(kMaxLineLength + 1, 'x') + "\nmore\n"},
      {"at the end without line feed", before + std::string(kMaxLineLength + 1, 'x')},
      {"far longer than a buffer", before + std::string(5 * kReadChunkBytes, 'x') + "\n"},
      {"a CR more than the line end", before + std::string(kMaxLineLength, 'x') + "\r\r\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = readFile(dir.write("lines", c.content));
    EXPECT_EQ(outcome.lines.size(), linesBefore);
    EXPECT_EQ(outcome.last, HexLineStatus::TooLong);
    EXPECT_EQ(outcome.lastLineNumber, linesBefore + 1);
  }
}

TEST(LineReader, ReadErrorEndsTheReading) {
  TempDir dir;
  // A directory can be opened read-only, but read() on it fails with EISDIR.
  const int fd = open(dir.path().c_str(), O_RDONLY);
  const Outcome outcome = readAll(fd);
  close(fd);
  EXPECT_TRUE(outcome.lines.empty());
  EXPECT_EQ(outcome.last, HexLineStatus::ReadFailed);
}

}  // namespace
