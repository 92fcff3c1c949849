#include "sim/transport/sysfs_gpio_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "sim/transport/whole_file.h"

namespace sim {

namespace {

// One page: the smallest pipe the kernel gives, so filling it costs little.
constexpr int kExportPipeSize = 4096;
constexpr size_t kFillChunk = 4096;
constexpr char kFillerByte = 'x';
constexpr size_t kInotifyBufferSize = 4096;
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kFifoMode = 0600;
// What the kernel reports for a freshly exported line.
constexpr std::string_view kExportedDirection = "in\n";
constexpr std::string_view kInitialEdge = "none\n";

}  // namespace

SysfsGpioTree::SysfsGpioTree(std::string root, uint32_t number, ValueFile valueKind)
    : root_(std::move(root)), number_(number), valueKind_(valueKind) {}

SysfsGpioTree::~SysfsGpioTree() {
  if (server_.joinable()) {
    const char stop = 's';
    (void)!write(stopPipe_[1], &stop, 1);
    server_.join();
  }
  for (int fd : {exportFd_, inotifyFd_, stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0)
      close(fd);
  }
}

std::string SysfsGpioTree::path(std::string_view name) const {
  return root_ + "/" + std::string(name);
}

std::string SysfsGpioTree::linePath(std::string_view suffix) const {
  return root_ + "/gpio" + std::to_string(number_) + std::string(suffix);
}

bool SysfsGpioTree::fail(std::string_view what, const std::string& path) {
  lastError_ = std::string(what) + " " + path + ": " + strerror(errno);
  return false;
}

bool SysfsGpioTree::addLine(std::string_view direction) {
  return createLine(direction);
}

bool SysfsGpioTree::createLine(std::string_view direction) {
  const std::string dir = linePath("");
  if (mkdir(dir.c_str(), kDirectoryMode) != 0)
    return fail("cannot create", dir);
  const std::string value = linePath("/value");
  switch (valueKind_) {
    case ValueFile::Fifo:
      if (mkfifo(value.c_str(), kFifoMode) != 0)
        return fail("cannot create", value);
      break;
    case ValueFile::Regular:
      if (!writeFile(value, "", lastError_))
        return false;
      break;
    case ValueFile::Full:
      if (symlink("/dev/full", value.c_str()) != 0)
        return fail("cannot create", value);
      break;
    case ValueFile::Directory:
      if (mkdir(value.c_str(), kDirectoryMode) != 0)
        return fail("cannot create", value);
      break;
  }
  // The direction file last: readers take it as the sign that the line exists.
  if (!writeFile(linePath("/edge"), kInitialEdge, lastError_) ||
      !writeFile(linePath("/direction"), direction, lastError_))
    return false;
  if (onLineCreated_)
    onLineCreated_();
  return true;
}

bool SysfsGpioTree::addUnexport() {
  return writeFile(path("unexport"), "", lastError_);
}

bool SysfsGpioTree::addExport() {
  const std::string exportPath = path("export");
  if (mkfifo(exportPath.c_str(), kFifoMode) != 0)
    return fail("cannot create", exportPath);
  // Held open for reading and writing, so a writer's open never waits.
  exportFd_ = open(exportPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (exportFd_ < 0)
    return fail("cannot open", exportPath);
  if (fcntl(exportFd_, F_SETPIPE_SZ, kExportPipeSize) < 0)
    return fail("cannot resize", exportPath);
  if (!fillExport())
    return fail("cannot fill", exportPath);
  // Watched only after our own open, so every event is another process's open.
  inotifyFd_ = inotify_init1(IN_CLOEXEC);
  if (inotifyFd_ < 0)
    return fail("cannot watch", exportPath);
  if (inotify_add_watch(inotifyFd_, exportPath.c_str(), IN_OPEN) < 0) {
    return fail("cannot watch", exportPath);
  }
  if (pipe2(stopPipe_, O_CLOEXEC) != 0)
    return fail("cannot serve", exportPath);
  server_ = std::thread([this] { serveExport(); });
  return true;
}

// Fills the pipe until not one more byte fits, so any write blocks.
bool SysfsGpioTree::fillExport() {
  std::array<char, kFillChunk> filler;
  filler.fill(kFillerByte);
  size_t chunk = filler.size();
  for (;;) {
    const ssize_t n = write(exportFd_, filler.data(), chunk);
    if (n > 0) {
      fillerBytes_ += static_cast<size_t>(n);
      continue;
    }
    if (errno != EAGAIN)
      return false;
    // A full-size chunk is refused whole while some room is left; top up byte by byte.
    if (chunk == 1)
      return true;
    chunk = 1;
  }
}

// Takes out exactly the filler, which sits in front of whatever a writer adds.
void SysfsGpioTree::drainFiller() {
  std::array<char, kFillChunk> scratch;
  while (fillerBytes_ > 0) {
    const ssize_t n = read(exportFd_, scratch.data(), std::min(fillerBytes_, scratch.size()));
    if (n <= 0)
      return;
    fillerBytes_ -= static_cast<size_t>(n);
  }
}

// Moves what writers left in the drained pipe to exportWrites_, then makes
// the pipe full again for the next opener.
void SysfsGpioTree::collectExportWrites() {
  if (exportFd_ < 0 || fillerBytes_ > 0)
    return;
  std::array<char, kFillChunk> buffer;
  bool gotAny = false;
  for (;;) {
    const ssize_t n = read(exportFd_, buffer.data(), buffer.size());
    if (n <= 0)
      break;
    exportWrites_.append(buffer.data(), static_cast<size_t>(n));
    gotAny = true;
  }
  // Refilling before the writer has written would block its write for good.
  if (gotAny)
    fillExport();
}

bool SysfsGpioTree::onDirectionWritten(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  onDirectionWritten_ = std::move(callback);
  const std::string direction = linePath("/direction");
  directionWatch_ = inotify_add_watch(inotifyFd_, direction.c_str(), IN_CLOSE_WRITE);
  return directionWatch_ >= 0 || fail("cannot watch", direction);
}

std::string SysfsGpioTree::exportWrites() {
  std::lock_guard lock(mutex_);
  collectExportWrites();
  return exportWrites_;
}

std::string SysfsGpioTree::unexportWrites() const {
  std::string text;
  std::string error;
  return readFile(path("unexport"), text, error) ? text : "";
}

void SysfsGpioTree::serveExport() {
  for (;;) {
    bool drained;
    {
      std::lock_guard lock(mutex_);
      drained = fillerBytes_ == 0;
    }
    // While full, the pipe is always readable; it matters only once drained.
    std::array<pollfd, 3> fds{{{stopPipe_[0], POLLIN, 0},
                               {inotifyFd_, POLLIN, 0},
                               {drained ? exportFd_ : -1, POLLIN, 0}}};
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    if (fds[0].revents != 0)
      return;
    if (fds[1].revents != 0) {
      std::array<char, kInotifyBufferSize> events;
      const ssize_t n = read(inotifyFd_, events.data(), events.size());
      if (n <= 0)
        return;
      bool exportOpened = false;
      bool directionWritten = false;
      for (ssize_t at = 0; at < n;) {
        inotify_event event{};
        memcpy(&event, events.data() + at, sizeof event);
        (event.wd == directionWatch_ ? directionWritten : exportOpened) = true;
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
      if (directionWritten) {
        std::function<void()> callback;
        {
          std::lock_guard lock(mutex_);
          callback = std::exchange(onDirectionWritten_, nullptr);
        }
        if (callback)
          callback();
      }
      if (!exportOpened)
        continue;
      // The opener is about to write; make the line before letting it through.
      if (access(linePath("").c_str(), F_OK) != 0)
        createLine(kExportedDirection);
      std::lock_guard lock(mutex_);
      drainFiller();
    }
    if (fds[2].revents != 0) {
      std::lock_guard lock(mutex_);
      collectExportWrites();
    }
  }
}

}  // namespace sim
