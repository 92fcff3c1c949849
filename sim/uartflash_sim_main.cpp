// uartflash-sim: a simulated chip on a pseudo-terminal, for trying the tool
// by hand or from scripts. Prints the tty to use, serves until SIGINT or
// SIGTERM, then writes what it saw.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "sim/options.h"
#include "sim/pty_chip.h"
#include "sim/report.h"
#include "sim/tty_link.h"

namespace {

constexpr int kOutFd = 1;
constexpr int kErrFd = 2;
constexpr int kUsageStatus = 2;
constexpr int kFailureStatus = 1;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kFifoMode = 0600;
constexpr const char* kProgram = "uartflash-sim";

bool writeAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void say(int fd, const std::string& text) {
  writeAll(fd, text.data(), text.size());
}

bool complain(const std::string& what) {
  say(kErrFd, std::string(kProgram) + ": " + what + "\n");
  return false;
}

bool complainErrno(const std::string& what, const std::string& path) {
  return complain(what + " " + path + ": " + std::strerror(errno));
}

bool writeFile(const std::string& path, const void* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0)
    return complainErrno("cannot create", path);
  const bool written = writeAll(fd, data, size);
  if (!written)
    complainErrno("cannot write", path);
  return close(fd) == 0 && written;
}

// The sysfs value file of the reset line is replaced by a FIFO: make one
// unless it is there already.
bool ensureFifo(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISFIFO(st.st_mode))
      return true;
    return complain(path + " exists and is no FIFO");
  }
  if (mkfifo(path.c_str(), kFifoMode) != 0)
    return complainErrno("cannot make FIFO", path);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  sim::SimOptions options;
  std::string error;
  if (!sim::parseSimOptions(args, options, error)) {
    complain(error);
    say(kErrFd, sim::simUsage(kProgram));
    return kUsageStatus;
  }
  if (options.help) {
    say(kOutFd, sim::simUsage(kProgram));
    return 0;
  }

  // Blocked before the serving thread starts, so that only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!options.resetFifo.empty() && !ensureFifo(options.resetFifo))
    return kFailureStatus;
  sim::Record record;
  std::vector<uint8_t> flash;
  sim::WireFigures wire;
  {
    std::unique_ptr<sim::PtyChip> chip;
    try {
      chip = std::make_unique<sim::PtyChip>(options.chip);
    } catch (const std::system_error& e) {
      complain(std::string("no pseudo-terminal: ") + e.what());
      return kFailureStatus;
    }
    const std::string slave = chip->slavePath();
    if (!options.resetFifo.empty() && !chip->watchResetFifo(options.resetFifo)) {
      complainErrno("cannot open FIFO", options.resetFifo);
      return kFailureStatus;
    }
    if (!options.link.empty() && !sim::makeTtyLink(options.link, slave, error)) {
      complain(error);
      return kFailureStatus;
    }
    say(kOutFd, slave + "\n");

    int signalNumber = 0;
    while (sigwait(&stopSignals, &signalNumber) != 0) {
    }
    chip->withModel([&](sim::ChipModel& model) {
      record = model.record();
      flash = model.flash();
    });
    wire = chip->wireFigures();
    if (!options.link.empty())
      sim::removeTtyLink(options.link, slave);
  }

  bool written = true;
  if (!options.dumpFlash.empty())
    written = writeFile(options.dumpFlash, flash.data(), flash.size()) && written;
  if (!options.dumpFrames.empty())
    written = writeFile(options.dumpFrames, record.frames.data(),
                        record.frames.size() * sizeof(sim::Frame)) &&
              written;
  if (!options.report.empty()) {
    const std::string report = sim::formatReport(record) + sim::formatWireReport(wire);
    written = writeFile(options.report, report.data(), report.size()) && written;
  }
  say(kErrFd, sim::formatSummary(record));
  return written ? 0 : kFailureStatus;
}
