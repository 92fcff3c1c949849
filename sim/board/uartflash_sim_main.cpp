// uartflash-sim: a simulated chip on a pseudo-terminal, for trying the tool
// by hand or from scripts. Prints the tty to use, serves until SIGINT or
// SIGTERM, then writes what it saw. On a board it serves a tty device
// instead and follows its reset line in the kernel's GPIO summary.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "sim/board/flash_store.h"
#include "sim/board/gpio_summary.h"
#include "sim/chip/options.h"
#include "sim/chip/report.h"
#include "sim/transport/pty_chip.h"
#include "sim/transport/pty_link.h"
#include "sim/transport/whole_file.h"
#include "sysio/file_helpers.h"

namespace {

constexpr int kOutFd = 1;
constexpr int kErrFd = 2;
constexpr int kUsageStatus = 2;
constexpr int kFailureStatus = 1;
constexpr mode_t kFifoMode = 0600;
constexpr const char* kProgram = "uartflash-sim";
// Between two reads of the GPIO summary. The tool holds the reset line high
// for 7.5 ms and low for 7.5 ms before its first frame: each read must come
// within that, or a pulse is lost. A read costs about a millisecond of an
// emulated board's CPU, so the pause keeps the reads from crowding out the
// tool and the serial line; real-time priority keeps them in time when the
// board stalls (see kFollowerPriority).
constexpr long kSummaryPauseNs = 2000000;
// SCHED_FIFO, above the tool: on a one-CPU board the follower runs first
// whenever both are due, so it always reads a level before the tool moves
// the line again, however long the host held the board's CPU.
constexpr int kFollowerPriority = 10;
constexpr uint64_t kNsPerUs = 1000;
constexpr uint64_t kNsPerSecond = 1000000000;

void say(int fd, const std::string& text) {
  sim::writeAll(fd, text);
}

bool complain(const std::string& what) {
  say(kErrFd, std::string(kProgram) + ": " + what + "\n");
  return false;
}

bool complainErrno(const std::string& what, const std::string& path) {
  return complain(what + " " + path + ": " + std::strerror(errno));
}

bool writeOut(const std::string& path, std::string_view bytes) {
  std::string error;
  return sim::writeFile(path, bytes, error) || complain(error);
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

uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kNsPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

// The whole summary, read again from its start.
bool readSummary(int fd, std::string& text) {
  return lseek(fd, 0, SEEK_SET) == 0 && readToEnd(fd, text);
}

struct FollowFigures {
  uint64_t reads = 0;
  uint64_t levelChanges = 0;
  uint64_t maxGapNs = 0;  // the longest time between two completed reads
  int level = 0;          // the chip's reset input; it runs until someone drives it
};

// Follows the level that GPIO `number` drives, as the kernel's GPIO summary
// shows it, for the chip's reset input. Not driven (released, an input)
// leaves the input as it was.
class ResetFollower {
 public:
  ResetFollower(const std::string& summaryPath, uint32_t number)
      : path_(summaryPath), number_(number), fd_(open(summaryPath.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ResetFollower() {
    if (fd_ >= 0)
      close(fd_);
  }
  ResetFollower(const ResetFollower&) = delete;
  ResetFollower& operator=(const ResetFollower&) = delete;

  bool opened() const { return fd_ >= 0; }
  const FollowFigures& figures() const { return figures_; }

  // One read of the summary; a change of level goes to the chip.
  bool readOnce(sim::PtyChip& chip) {
    if (!readSummary(fd_, text_))
      return complainErrno("cannot read", path_);
    const uint64_t now = monotonicNs();
    if (lastReadNs_ != 0)
      figures_.maxGapNs = std::max(figures_.maxGapNs, now - lastReadNs_);
    lastReadNs_ = now;
    ++figures_.reads;
    const std::optional<int> driven = sim::drivenLevel(text_, number_);
    if (driven && *driven != figures_.level) {
      figures_.level = *driven;
      ++figures_.levelChanges;
      chip.setResetLevel(figures_.level);
    }
    return true;
  }

 private:
  const std::string path_;
  const uint32_t number_;
  const int fd_;
  std::string text_;
  uint64_t lastReadNs_ = 0;
  FollowFigures figures_;
};

std::string formatFollowReport(const FollowFigures& figures) {
  return "summary_reads=" + std::to_string(figures.reads) +
         "\nsummary_level_changes=" + std::to_string(figures.levelChanges) +
         "\nsummary_max_gap_us=" + std::to_string(figures.maxGapNs / kNsPerUs) +
         "\nsummary_last_level=" + std::to_string(figures.level) + "\n";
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
  FollowFigures follow;
  bool following = true;
  // Outlives the chip, whose serving thread writes through to it.
  sim::FlashStore store;
  std::string storeError;
  {
    std::unique_ptr<sim::PtyChip> chip;
    try {
      chip = options.tty.empty() ? std::make_unique<sim::PtyChip>(options.chip)
                                 : std::make_unique<sim::PtyChip>(options.chip, options.tty);
    } catch (const std::system_error& e) {
      complain((options.tty.empty() ? std::string("no pseudo-terminal: ") : options.tty + ": ") +
               e.what());
      return kFailureStatus;
    }
    const std::string slave = chip->slavePath();
    // The stored flash is in the chip, and each change written through,
    // before anyone is told where the chip is.
    if (!options.flashStore.empty()) {
      std::vector<uint8_t> stored;
      if (!sim::openFlashStore(options.flashStore, store, stored, error)) {
        complain(error);
        return kFailureStatus;
      }
      chip->withModel([&](sim::ChipModel& model) { model.flash() = stored; });
      chip->onInput([&](const sim::ChipModel& model) {
        if (storeError.empty() && !sim::writeThrough(store, model, storeError))
          complain(storeError);
      });
    }
    if (!options.resetFifo.empty() && !chip->watchResetFifo(options.resetFifo)) {
      complainErrno("cannot open FIFO", options.resetFifo);
      return kFailureStatus;
    }
    // The reset line as it is now, before anyone is told where the chip is.
    std::unique_ptr<ResetFollower> follower;
    if (options.followGpio) {
      follower = std::make_unique<ResetFollower>(options.gpioSummary, *options.followGpio);
      if (!follower->opened()) {
        complainErrno("cannot open", options.gpioSummary);
        return kFailureStatus;
      }
      if (!follower->readOnce(*chip))
        return kFailureStatus;
    }
    if (!options.link.empty() && !sim::makePtyLink(options.link, slave, error)) {
      complain(error);
      return kFailureStatus;
    }
    say(kOutFd, slave + "\n");

    if (follower) {
      // Where real-time scheduling is not allowed it reads as often anyway.
      const sched_param priority{kFollowerPriority};
      pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
      const timespec pause{0, kSummaryPauseNs};
      while (sigtimedwait(&stopSignals, nullptr, &pause) < 0) {
        if (!follower->readOnce(*chip)) {
          following = false;
          break;
        }
      }
      follow = follower->figures();
    } else {
      int signalNumber = 0;
      while (sigwait(&stopSignals, &signalNumber) != 0) {
      }
    }
    chip->withModel([&](sim::ChipModel& model) {
      record = model.record();
      flash = model.flash();
    });
    wire = chip->wireFigures();
    if (!options.link.empty())
      sim::removePtyLink(options.link, slave);
  }

  bool written = true;
  if (!options.dumpFlash.empty())
    written = writeOut(options.dumpFlash, sim::bytesOf(flash)) && written;
  if (!options.dumpFrames.empty())
    written = writeOut(options.dumpFrames, sim::bytesOf(record.frames)) && written;
  if (!options.report.empty()) {
    std::string report = sim::formatReport(record) + sim::formatWireReport(wire);
    if (options.followGpio)
      report += formatFollowReport(follow);
    if (!options.flashStore.empty())
      report += "flash_store_sector_writes=" + std::to_string(store.sectorWrites) + "\n";
    written = writeOut(options.report, report) && written;
  }
  say(kErrFd, sim::formatSummary(record));
  return written && following && storeError.empty() ? 0 : kFailureStatus;
}
