#include "sim/transport/pty_chip.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "serial/port_latency.h"
#include "sysio/system_roots.h"

namespace sim {
namespace {

constexpr size_t kReadChunk = 4096;
constexpr uint64_t kNsPerSecond = 1000000000;
constexpr uint64_t kNsPerUs = 1000;
// Answers are due to the microsecond; the default slack of 50 us would add
// more to each exchange than the tool under test does.
constexpr unsigned long kTimerSlackNs = 1;
constexpr speed_t kTtySpeed = B115200;
// While no descriptor is open on the slave, the master reports a hang-up at
// every poll; it is looked at again this often for the tool's open.
constexpr long kNoSlaveRecheckNs = 1000000;

uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kNsPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void setFlags(int fd, int statusFlags) {
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0 ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | statusFlags) < 0)
    fail("fcntl");
}

void closeFd(int& fd) {
  if (fd >= 0)
    close(fd);
  fd = -1;
}

}  // namespace

struct PtyChip::Impl {
  explicit Impl(ChipConfig config)
      : model(config), ideal(config), byteNs(config.byteTimeNs), startNs(monotonicNs()) {}
  ~Impl() {
    restoreRxTrigger(rxTrigger);
    closeFd(fifo);
    closeFd(wakeRead);
    closeFd(wakeWrite);
    closeFd(master);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::mutex mutex;
  ChipModel model;
  std::string slavePath;
  int master = -1;  // the chip's end of the line: a pty master or the served tty device
  // No descriptor is open on the slave (none is held here: the tool must be
  // the tty's only user), as the master's hang-up and EIO tell.
  bool slaveClosed = false;
  int wakeRead = -1;
  int wakeWrite = -1;
  int fifo = -1;
  RxTrigger rxTrigger;          // the served tty's, lowered while we serve it
  uint64_t lastReceivedNs = 0;  // when bytes from the tool last came, as figures count
  bool stop = false;
  IdealRun ideal;
  const uint64_t byteNs;
  const uint64_t startNs;
  uint64_t lineInFreeNs = 0;   // when the line to the chip is free again
  uint64_t lineOutFreeNs = 0;  // ... and the line back
  WireFigures figures;
  std::vector<uint8_t> outgoing;                          // due, not yet written
  std::multimap<uint64_t, std::vector<uint8_t>> delayed;  // by due time (ns)
  std::function<void(const ChipModel&)> observer;
  std::thread thread;

  void wake() {
    const uint8_t byte = 0;
    [[maybe_unused]] ssize_t n = write(wakeWrite, &byte, 1);  // a full pipe wakes anyway
  }

  // Callers hold the mutex. An answer given at `atNs` leaves after its
  // delay, once the line back is free, and arrives whole after its bytes'
  // line time.
  void queue(const Output& output, uint64_t atNs, uint64_t nowNs) {
    if (output.bytes.empty())
      return;
    uint64_t due = atNs + output.delayUs * kNsPerUs;
    if (byteNs > 0) {
      due = std::max(due, lineOutFreeNs) + output.bytes.size() * byteNs;
      lineOutFreeNs = due;
    }
    if (due <= nowNs)
      outgoing.insert(outgoing.end(), output.bytes.begin(), output.bytes.end());
    else
      delayed.emplace(due, output.bytes);
  }

  void applyResetLevel(int level) {
    const uint64_t now = monotonicNs();
    if (level != 0)
      delayed.clear();
    ideal.resetLevel(level);
    queue(model.setResetLevel(level, now / kNsPerUs), now, now);
    if (observer)
      observer(model);
  }

  // Bytes from the tool, read at `nowNs`. Each reaches the model once it has
  // crossed the line, one at a time, so that every frame's answers are known.
  void receive(std::span<const uint8_t> bytes, uint64_t nowNs) {
    if (figures.firstFrameNs == 0)
      figures.firstFrameNs = nowNs - startNs;
    // The first bytes from the tool since an answer went out.
    if (figures.lastResponseNs > lastReceivedNs && nowNs - startNs >= figures.lastResponseNs)
      figures.turnaroundsNs.push_back(nowNs - startNs - figures.lastResponseNs);
    lastReceivedNs = nowNs - startNs;
    if (model.inReset()) {
      queue(model.receive(bytes, nowNs / kNsPerUs), nowNs, nowNs);
      return;
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
      uint64_t at = nowNs;
      if (byteNs > 0) {
        lineInFreeNs = std::max(lineInFreeNs, nowNs) + byteNs;
        at = lineInFreeNs;
      }
      const size_t framesBefore = model.record().frames.size();
      const std::vector<Output> outputs = model.receiveEach(bytes.subspan(i, 1), at / kNsPerUs);
      if (model.record().frames.size() > framesBefore)
        ideal.frame(model.record().frames.back(), outputs);
      for (const Output& output : outputs)
        queue(output, at, nowNs);
    }
  }

  // A HangUp fault took the line away: closing the master hangs up every
  // descriptor on the slave, the tool's among them. Callers hold the mutex.
  void hangUpIfFaulted() {
    if (!model.record().hungUp || master < 0)
      return;
    outgoing.clear();
    delayed.clear();
    closeFd(master);
  }

  void flushOutgoing() {
    while (!outgoing.empty()) {
      const ssize_t n = write(master, outgoing.data(), outgoing.size());
      if (n <= 0)
        return;  // the slave's queue is full: poll for POLLOUT
      figures.lastResponseNs = monotonicNs() - startNs;
      outgoing.erase(outgoing.begin(), outgoing.begin() + n);
    }
  }

  void serve();

  void startServing() {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
      fail("pipe2");
    wakeRead = pipeFds[0];
    wakeWrite = pipeFds[1];
    thread = std::thread([this] { serve(); });
  }
};

void PtyChip::Impl::serve() {
  prctl(PR_SET_TIMERSLACK, kTimerSlackNs);
  std::vector<uint8_t> buffer(kReadChunk);
  for (;;) {
    timespec timeout{};
    timespec* timeoutPtr = nullptr;
    pollfd fds[3] = {{wakeRead, POLLIN, 0}, {master, POLLIN, 0}, {-1, POLLIN, 0}};
    {
      std::lock_guard lock(mutex);
      if (stop)
        return;
      const uint64_t now = monotonicNs();
      while (!delayed.empty() && delayed.begin()->first <= now) {
        const auto& bytes = delayed.begin()->second;
        outgoing.insert(outgoing.end(), bytes.begin(), bytes.end());
        delayed.erase(delayed.begin());
      }
      flushOutgoing();
      if (!outgoing.empty())
        fds[1].events |= POLLOUT;
      if (!delayed.empty()) {
        const uint64_t waitNs = delayed.begin()->first - now;
        timeout.tv_sec = static_cast<time_t>(waitNs / kNsPerSecond);
        timeout.tv_nsec = static_cast<long>(waitNs % kNsPerSecond);
        timeoutPtr = &timeout;
      }
      fds[2].fd = fifo;
      // Until the slave is opened, the master only says so: looked at again
      // after a short while rather than polled in a busy loop.
      if (slaveClosed) {
        fds[1].fd = -1;
        slaveClosed = false;
        if (timeoutPtr == nullptr || timeout.tv_sec > 0 || timeout.tv_nsec > kNoSlaveRecheckNs) {
          timeout = {0, kNoSlaveRecheckNs};
          timeoutPtr = &timeout;
        }
      }
    }
    if (ppoll(fds, 3, timeoutPtr, nullptr) < 0)
      continue;  // EINTR; anything else would repeat in the next round alike

    if (fds[0].revents & POLLIN)
      while (read(wakeRead, buffer.data(), buffer.size()) > 0) {
      }
    // The reset line before the serial bytes: the tool moves the line and
    // waits before it writes, so a level read together with bytes came first.
    if (fds[2].revents & POLLIN) {
      std::lock_guard lock(mutex);
      if (fifo != fds[2].fd)
        continue;  // replaced while we polled: its number may name another file now
      const ssize_t n = read(fifo, buffer.data(), buffer.size());
      for (ssize_t i = 0; i < n; ++i)
        if (buffer[i] == '0' || buffer[i] == '1')
          applyResetLevel(buffer[i] - '0');
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      // What the tool wrote before it closed the slave is read first.
      const ssize_t n = read(master, buffer.data(), buffer.size());
      std::lock_guard lock(mutex);
      if (n > 0) {
        receive(std::span(buffer).first(static_cast<size_t>(n)), monotonicNs());
        hangUpIfFaulted();
        if (observer)
          observer(model);
      } else if ((fds[1].revents & POLLHUP) != 0) {
        slaveClosed = true;
      }
    }
  }
}

PtyChip::PtyChip(ChipConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {
  Impl& p = *impl_;
  p.master = posix_openpt(O_RDWR | O_NOCTTY);
  if (p.master < 0)
    fail("posix_openpt");
  setFlags(p.master, O_NONBLOCK);
  char name[128];
  if (grantpt(p.master) != 0 || unlockpt(p.master) != 0 ||
      ptsname_r(p.master, name, sizeof name) != 0)
    fail("pseudo-terminal slave");
  p.slavePath = name;
  // Raw from the start, so that nothing the chip sends is translated or
  // echoed before the tool has set the line up its own way. The master's
  // settings are the slave's, and they last while the master is open.
  termios t{};
  if (tcgetattr(p.master, &t) != 0)
    fail("tcgetattr");
  cfmakeraw(&t);
  if (tcsetattr(p.master, TCSANOW, &t) != 0)
    fail("tcsetattr");
  p.startServing();
}

PtyChip::PtyChip(ChipConfig config, const std::string& ttyPath)
    : impl_(std::make_unique<Impl>(std::move(config))) {
  Impl& p = *impl_;
  p.master = open(ttyPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (p.master < 0)
    fail("open tty");
  p.slavePath = ttyPath;
  // The chip's side of the line: raw, no modem control, the tool's speed.
  termios t{};
  if (tcgetattr(p.master, &t) != 0)
    fail("tcgetattr");
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~(CRTSCTS | HUPCL);
  if (cfsetispeed(&t, kTtySpeed) != 0 || cfsetospeed(&t, kTtySpeed) != 0 ||
      tcsetattr(p.master, TCSANOW, &t) != 0)
    fail("tcsetattr");
  // A real chip's UART takes each byte as it arrives; left at the 16550's
  // default of 8, every frame would wait out the FIFO's time-out here, and a
  // board would measure that rather than the tool.
  p.rxTrigger = lowerRxTrigger(p.master, SystemRoots{}.sys);
  // Whatever arrived before the chip was powered is nobody's frame.
  tcflush(p.master, TCIOFLUSH);
  p.startServing();
}

PtyChip::~PtyChip() {
  Impl& p = *impl_;
  {
    std::lock_guard lock(p.mutex);
    p.stop = true;
  }
  p.wake();
  p.thread.join();
}

const std::string& PtyChip::slavePath() const {
  return impl_->slavePath;
}

void PtyChip::setResetLevel(int level) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->applyResetLevel(level);
  }
  impl_->wake();
}

bool PtyChip::watchResetFifo(const std::string& path) {
  // Read and write: a FIFO that has no writer left would otherwise report
  // end of file at every poll once the tool closes its side.
  const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  {
    std::lock_guard lock(impl_->mutex);
    closeFd(impl_->fifo);
    impl_->fifo = fd;
  }
  impl_->wake();
  return true;
}

void PtyChip::onInput(std::function<void(const ChipModel&)> observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->observer = std::move(observer);
}

bool PtyChip::ttySettings(termios& settings) const {
  const int master = impl_->master;
  return master >= 0 && tcgetattr(master, &settings) == 0;
}

WireFigures PtyChip::wireFigures() {
  std::lock_guard lock(impl_->mutex);
  WireFigures figures = impl_->figures;
  figures.lowerBound = impl_->ideal.bound();
  return figures;
}

void PtyChip::withModel(const std::function<void(ChipModel&)>& f) {
  {
    std::lock_guard lock(impl_->mutex);
    f(impl_->model);
  }
  impl_->wake();
}

}  // namespace sim
