#include "serial/tty_link.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <utility>

#include "console/quoted_text.h"
#include "serial/tty.h"
#include "sysio/timed_io.h"

namespace {

constexpr int kFrameWriteTimeoutMs = 5000;
constexpr int kSearchPaceFactor = 10;

int descriptorOf(void* context) {
  return static_cast<const UniqueFd*>(context)->get();
}

// A frame goes out in one write whenever the tty's output queue has room, as
// it has between exchanges; only a write that cannot finish at once waits for
// the line, within the frame's time limit. Saves a poll per exchange.
LineState sendFrame(void* context, std::span<const uint8_t> frame) {
  const int fd = descriptorOf(context);
  const ssize_t n = write(fd, frame.data(), frame.size());
  if (n < 0 && errno != EAGAIN && errno != EINTR)
    return lineStateAfterFailure(fd);
  const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
  if (sent < frame.size())
    writeAll(fd, frame.data() + sent, frame.size() - sent, kFrameWriteTimeoutMs);
  return LineState::Up;
}

// Waits up to `waitMs` for input, then takes what has arrived, at most the
// room left; 0 on a timeout, an interrupted wait or a line that is gone,
// which `line` then tells. Reading a byte at a time would be the same, at a
// poll and a read per byte: the chip's answer usually arrives in one piece.
int readArrived(int fd, std::span<uint8_t> room, int waitMs, LineState& line) {
  pollfd pfd{fd, POLLIN, 0};
  if (poll(&pfd, 1, waitMs) <= 0)
    return 0;
  // What arrived before a hang-up is still the chip's.
  if ((pfd.revents & POLLIN) != 0) {
    const ssize_t n = read(fd, room.data(), room.size());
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

int receiveBytes(void* context, std::span<uint8_t> buf, const Deadline& deadline, LineState& line) {
  const int fd = descriptorOf(context);
  size_t count = 0;
  int wait = deadline.remainingMs();
  for (;;) {
    count += static_cast<size_t>(readArrived(fd, buf.subspan(count), wait, line));
    if (line != LineState::Up)
      return static_cast<int>(count);
    const int remaining = deadline.remainingMs();
    // Stop once full: anything more stays queued for the next read.
    if (remaining == 0 || count >= buf.size())
      return static_cast<int>(count);
    wait = remaining;
  }
}

void drain(void* context) {
  drainInput(descriptorOf(context));
}

}  // namespace

ChipLink descriptorLink(const UniqueFd& fd, const char* name) {
  // The context only ever reads the descriptor.
  return ChipLink{const_cast<UniqueFd*>(&fd), name, sendFrame, receiveBytes, drain};
}

TtyLink::TtyLink(Console& console, const char* path, bool keepPortLatency, const SystemRoots& roots)
    : console_(&console),
      path_(path),
      procRoot_(roots.proc),
      name_(escapedText(path)),
      fd_(openTTY(console, path, original_, roots)),
      // Only once the tty is ours: a run refused at the open leaves it alone.
      portLatency_(fd_.isOpen() && !keepPortLatency ? lowerPortLatency(fd_.get(), roots.sys)
                                                    : PortLatency()) {}

TtyLink::~TtyLink() {
  if (!fd_.isOpen())
    return;
  restorePortLatency(fd_.get(), portLatency_);
  closeTTY(std::move(fd_), original_);
}

ChipLink TtyLink::link() const {
  if (!fd_.isOpen())
    return ChipLink{nullptr, name_.c_str(), nullptr, nullptr, nullptr};
  ChipLink link = descriptorLink(fd_, name_.c_str());
  link.openedByAnother = searchForHolders;
  // The search keeps its own pace in this object.
  link.watcher = const_cast<TtyLink*>(this);
  return link;
}

bool TtyLink::searchForHolders(void* self) {
  auto* tty = static_cast<TtyLink*>(self);
  const auto started = std::chrono::steady_clock::now();
  if (started < tty->nextSearch_)
    return false;
  const bool found = openedByAnother(*tty->console_, tty->path_.c_str(), tty->procRoot_);
  tty->nextSearch_ = started + kSearchPaceFactor * (std::chrono::steady_clock::now() - started);
  return found;
}
