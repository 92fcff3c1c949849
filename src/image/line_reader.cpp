#include "image/line_reader.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace {

// How long one wait for input lasts before the cancel check is asked again:
// a signal that lands just before the wait does not interrupt it.
constexpr int kCancelPollMs = 50;

static_assert(kReadChunkBytes > kMaxLineLength + 2, "a whole line and its line end must fit");

enum class Fill { More, End, Failed, Cancelled };

// Moves the unfinished line to the front of the buffer and reads more after
// it. Waits in short polls: the descriptor may be a FIFO or a device that
// has nothing to say for a long time.
Fill fill(LineReader& reader) {
  const size_t pending = reader.end - reader.begin;
  memmove(reader.buffer.data(), reader.buffer.data() + reader.begin, pending);
  reader.begin = 0;
  reader.end = pending;
  for (;;) {
    if (reader.cancelled())
      return Fill::Cancelled;
    pollfd pfd{reader.fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, kCancelPollMs);
    if (ready < 0 && errno != EINTR)
      return Fill::Failed;
    if (ready <= 0)
      continue;
    const ssize_t n =
        read(reader.fd, reader.buffer.data() + reader.end, reader.buffer.size() - reader.end);
    if (n > 0) {
      reader.end += static_cast<size_t>(n);
      return Fill::More;
    }
    if (n == 0) {
      reader.atEnd = true;
      return Fill::End;
    }
    if (errno != EINTR && errno != EAGAIN)
      return Fill::Failed;
  }
}

HexLineStatus statusOf(Fill fill) {
  switch (fill) {
    case Fill::More:
    case Fill::End:
      break;
    case Fill::Failed:
      return HexLineStatus::ReadFailed;
    case Fill::Cancelled:
      return HexLineStatus::Cancelled;
  }
  return HexLineStatus::Line;
}

}  // namespace

HexLineStatus readAhead(LineReader& reader) {
  while (!reader.atEnd && reader.end - reader.begin < reader.buffer.size()) {
    if (const HexLineStatus status = statusOf(fill(reader)); status != HexLineStatus::Line)
      return status;
  }
  return HexLineStatus::Line;
}

std::string_view pending(const LineReader& reader) {
  return {reader.buffer.data() + reader.begin, reader.end - reader.begin};
}

HexLineStatus readRest(LineReader& reader, std::vector<uint8_t>& out, size_t limit) {
  for (;;) {
    const std::string_view bytes = pending(reader).substr(0, limit - std::min(limit, out.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    reader.begin = reader.end;
    if (reader.atEnd || out.size() >= limit)
      return HexLineStatus::Line;
    if (const HexLineStatus status = statusOf(fill(reader)); status != HexLineStatus::Line)
      return status;
  }
}

HexLineStatus readLine(LineReader& reader, std::string_view& line) {
  size_t searched = 0;  // characters of the pending input known to hold no line feed
  for (;;) {
    const char* pending = reader.buffer.data() + reader.begin;
    const size_t available = reader.end - reader.begin;
    const void* lineFeed = memchr(pending + searched, '\n', available - searched);
    const size_t length = lineFeed != nullptr
                              ? static_cast<size_t>(static_cast<const char*>(lineFeed) - pending)
                              : available;
    // The CR of a CR LF line end is no more part of the line than the LF.
    const bool endsInCR = length != 0 && pending[length - 1] == '\r';
    if (length > kMaxLineLength + (endsInCR ? 1 : 0)) {
      ++reader.lineNumber;
      return HexLineStatus::TooLong;
    }
    if (lineFeed != nullptr || (reader.atEnd && available != 0)) {
      ++reader.lineNumber;
      line = {pending, length};
      reader.begin += lineFeed != nullptr ? length + 1 : length;
      return HexLineStatus::Line;
    }
    if (reader.atEnd)
      return HexLineStatus::End;
    searched = available;
    if (const HexLineStatus status = statusOf(fill(reader)); status != HexLineStatus::Line)
      return status;
  }
}
