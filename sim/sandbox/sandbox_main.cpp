// uartflash-sandbox: runs the real, unmodified uartflash against the
// simulated chip. In a private mount namespace a tmpfs over /sys/class holds
// a GPIO tree of our own, whose gpioN/value (N from --gpio-line, else 22) is a
// FIFO into the chip's reset line; the chip serves a pseudo-terminal that the
// tool gets as its tty.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "sim/sandbox/mount_namespace.h"
#include "sim/sandbox/open_files.h"
#include "sim/sandbox/sandbox_options.h"
#include "sim/sandbox/sandbox_report.h"
#include "sim/sandbox/tty_flags.h"
#include "sim/sandbox/tty_holder.h"
#include "sim/transport/pty_chip.h"
#include "sim/transport/pty_link.h"
#include "sim/transport/sysfs_gpio_tree.h"
#include "sim/transport/whole_file.h"

namespace {

constexpr int kOutFd = 1;
constexpr int kErrFd = 2;
constexpr int kUsageStatus = 2;
constexpr int kNoNamespaceStatus = 77;  // the tests' "skipped"
constexpr int kSetupFailedStatus = 125;
constexpr int kCannotRunStatus = 127;
constexpr int kSignalStatusBase = 128;
constexpr const char* kSysClass = "/sys/class";
constexpr const char* kGpioDir = "/sys/class/gpio";
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr const char* kProgram = "uartflash-sandbox";
constexpr const char* kToolName = "uartflash";
constexpr int64_t kUsPerMs = 1000;
constexpr int64_t kMsPerSecond = 1000;
// What the kernel shows for a line that someone else made an output.
constexpr std::string_view kExportedDirection = "out\n";
constexpr std::string_view kInputDirection = "in\n";

using Clock = std::chrono::steady_clock;

// The tool, for the handler that passes SIGINT and SIGTERM on; 0 once it ended.
volatile sig_atomic_t gToolPid = 0;

void say(int fd, const std::string& text) {
  sim::writeAll(fd, text);
}

int complain(int status, const std::string& what) {
  say(kErrFd, std::string("sandbox: ") + what + "\n");
  return status;
}

void forwardSignal(int signal) {
  const pid_t pid = gToolPid;
  if (pid > 0)
    kill(pid, signal);
}

std::string defaultToolPath() {
  if (const char* env = getenv("UARTFLASH"); env != nullptr && *env != '\0')
    return env;
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
  if (n <= 0)
    return kToolName;
  const std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + kToolName;
}

// Says why when the file cannot be written; the run's status stays the tool's.
void writeOut(const std::string& path, std::string_view bytes) {
  std::string error;
  if (!sim::writeFile(path, bytes, error))
    complain(0, error);
}

std::string readTrimmed(const std::string& path) {
  std::string text;
  std::string error;
  if (!sim::readFile(path, text, error))
    return "";
  while (!text.empty() && isspace(static_cast<unsigned char>(text.back())))
    text.pop_back();
  return text;
}

// --second-run: the same tool with the same arguments, started while the
// first one runs, its output kept in files of its own for the report.
class SecondRun {
 public:
  SecondRun(const std::string& tool, const std::vector<std::string>& args) : args_(args) {
    args_.insert(args_.begin(), tool);
    for (std::string& a : args_)
      argv_.push_back(a.data());
    argv_.push_back(nullptr);
  }
  ~SecondRun() { wait(); }
  SecondRun(const SecondRun&) = delete;
  SecondRun& operator=(const SecondRun&) = delete;

  // Called with other threads running: the child only redirects and execs.
  void start() {
    out_ = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, kFileMode);
    err_ = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, kFileMode);
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      dup2(out_, kOutFd);
      dup2(err_, kErrFd);
      execv(argv_[0], argv_.data());
      _exit(kCannotRunStatus);
    }
    if (pid < 0) {
      status_ = kSetupFailedStatus;
      return;
    }
    started_ = true;
    waiter_ = std::thread([this, pid, start] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : kSignalStatusBase + WTERMSIG(status);
    });
  }

  void wait() {
    if (waiter_.joinable())
      waiter_.join();
  }

  // After wait().
  void fill(sim::SandboxOutcome& outcome) {
    outcome.secondRun = started_;
    outcome.secondRunStatus = status_;
    outcome.secondRunMs = ms_;
    outcome.secondRunErr = readBack(err_);
    readBack(out_);
  }

 private:
  static std::string readBack(int& fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while (fd >= 0 && (n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0)
      text.append(buffer, static_cast<size_t>(n));
    if (fd >= 0)
      close(fd);
    fd = -1;
    return text;
  }

  std::vector<std::string> args_;
  std::vector<char*> argv_;
  int out_ = -1;
  int err_ = -1;
  bool started_ = false;
  int status_ = -1;
  int64_t ms_ = 0;
  std::thread waiter_;
};

// Sends the --signal rules' signals to the tool: frame and reset rules from
// the chip's thread as the chip takes its input, time rules from a timer
// thread. Nothing is sent once the tool has ended, so a reused pid is safe.
class ToolSignals {
 public:
  // Rules without a signal start `secondRun`, or a reader on `tty`.
  ToolSignals(std::vector<sim::SignalRule> rules, SecondRun* secondRun, std::string tty)
      : rules_(std::move(rules)),
        fired_(rules_.size()),
        secondRun_(secondRun),
        tty_(std::move(tty)) {}
  ~ToolSignals() {
    stopTimer();
    stopReader();
  }

  // The reader goes once the tool has ended, before the sandbox looks for
  // what the tool left holding the tty.
  void stopReader() {
    std::lock_guard lock(mutex_);
    sim::stopTtyHolder(reader_);
    reader_ = 0;
  }

  void start(pid_t pid, Clock::time_point startTime) {
    {
      std::lock_guard lock(mutex_);
      pid_ = pid;
    }
    timer_ = std::thread([this, startTime] { runTimer(startTime); });
  }

  void onChipInput(const sim::ChipModel& model) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < rules_.size(); ++i)
      if (rules_[i].when != sim::SignalWhen::AfterMs && sim::signalDue(rules_[i], model.record()))
        fire(i);
  }

  // The tool ended: it has not been reaped yet, so its pid is still its own.
  void toolEnded() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    stopTimer();
  }

  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  void stopTimer() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    wake_.notify_all();
    if (timer_.joinable())
      timer_.join();
  }

  void runTimer(Clock::time_point startTime) {
    std::vector<size_t> order;
    for (size_t i = 0; i < rules_.size(); ++i)
      if (rules_[i].when == sim::SignalWhen::AfterMs)
        order.push_back(i);
    std::sort(order.begin(), order.end(),
              [this](size_t a, size_t b) { return rules_[a].ms < rules_[b].ms; });
    std::unique_lock lock(mutex_);
    for (size_t i : order) {
      const auto due = startTime + std::chrono::milliseconds(rules_[i].ms);
      if (wake_.wait_until(lock, due, [this] { return ended_; }))
        return;
      fire(i);
    }
  }

  // Callers hold mutex_.
  void fire(size_t i) {
    if (ended_ || fired_[i] || pid_ <= 0)
      return;
    fired_[i] = true;
    if (rules_[i].reader) {
      // Returns once the reader has the tty open.
      std::string error;
      reader_ = sim::startTtyHolder(tty_, sim::TtyHolder::Reader, error);
      if (reader_ < 0)
        complain(0, error);
      return;
    }
    if (rules_[i].signal == 0) {
      secondRun_->start();
      return;
    }
    kill(pid_, rules_[i].signal);
    sent_.push_back(rules_[i].text);
  }

  const std::vector<sim::SignalRule> rules_;
  std::vector<bool> fired_;
  std::mutex mutex_;
  std::condition_variable wake_;
  pid_t pid_ = 0;
  bool ended_ = false;
  std::vector<std::string> sent_;
  SecondRun* const secondRun_;
  const std::string tty_;
  pid_t reader_ = 0;
  std::thread timer_;
};

// The GPIO tree as the --gpio state asks for it.
bool buildGpioTree(sim::SysfsGpioTree& tree, sim::GpioState state, std::string& error) {
  bool built = true;
  switch (state) {
    case sim::GpioState::Exported:
    case sim::GpioState::ExportedHigh:
      built = tree.addExport() && tree.addUnexport() && tree.addLine(kExportedDirection);
      break;
    case sim::GpioState::ExportedIn:
      built = tree.addExport() && tree.addUnexport() && tree.addLine(kInputDirection);
      break;
    case sim::GpioState::Unexported:
      built = tree.addExport() && tree.addUnexport();
      break;
    case sim::GpioState::NoExport:
      break;
  }
  if (!built)
    error = tree.lastError();
  return built;
}

// A line that someone else exported reads as the level it stands at. The
// FIFO holds that level for the tool to read, and the chip starts to follow
// the line only once the tool has written its direction, after that read.
// Returns the descriptor that keeps the level in the FIFO, -1 on failure.
int presetFoundLine(sim::SysfsGpioTree& tree, sim::PtyChip& chip, sim::GpioState state,
                    std::string& error) {
  const std::string valuePath = tree.linePath("/value");
  const int fd = open(valuePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = "open " + valuePath + ": " + strerror(errno);
    return -1;
  }
  const int level = sim::foundLevel(state);
  const std::string text = std::to_string(level) + "\n";
  if (state != sim::GpioState::ExportedIn && !sim::writeAll(fd, text)) {
    error = "write " + valuePath + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  chip.setResetLevel(level);
  if (!tree.onDirectionWritten([&chip, valuePath] { chip.watchResetFifo(valuePath); })) {
    error = tree.lastError();
    close(fd);
    return -1;
  }
  return fd;
}

// What --tty-flags asks for, set before the tool starts. The slave is
// opened for this only and closed again: the tool must be the tty's only
// user, and the chip's master keeps the settings until the tool opens it.
bool setUpTty(const std::string& slave, const sim::SandboxOptions& options, std::string& error) {
  if (options.ttyFlags.empty() && !options.staleExclusive)
    return true;
  const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios t{};
  termios flags{};
  // --stale-exclusive: the mode stays after this close, as after a killed run.
  const bool set = fd >= 0 && tcgetattr(fd, &t) == 0 &&
                   sim::parseTtyFlags(options.ttyFlags, flags) &&
                   (sim::addTtyFlags(t, flags), tcsetattr(fd, TCSANOW, &t) == 0) &&
                   (!options.staleExclusive || ioctl(fd, TIOCEXCL) == 0);
  if (!set)
    error = "set up " + slave + ": " + strerror(errno);
  if (fd >= 0)
    close(fd);
  return set;
}

std::string ttyFlagsOf(const sim::PtyChip& chip) {
  termios t{};
  return chip.ttySettings(t) ? sim::ttyFlagNames(t) : "";
}

// Whether TIOCEXCL is still set on the tty once the tool has ended: an open
// that it refuses, or one that finds it set.
bool ttyExclusive(const std::string& slave) {
  const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return errno == EBUSY;
  int exclusive = 0;
  const bool set = ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
  close(fd);
  return set;
}

// --kernel-console: the private sysfs names the tty as the kernel's console,
// under a name of its own, with the tty's device number.
bool fakeKernelConsole(const std::string& slave, std::string& error) {
  const std::string ttyClass = std::string(kSysClass) + "/tty";
  const std::string name = "ttySIM0";
  struct stat st {};
  if (stat(slave.c_str(), &st) != 0 || mkdir(ttyClass.c_str(), kDirectoryMode) != 0 ||
      mkdir((ttyClass + "/console").c_str(), kDirectoryMode) != 0 ||
      mkdir((ttyClass + "/" + name).c_str(), kDirectoryMode) != 0) {
    error = "kernel console in " + ttyClass + ": " + strerror(errno);
    return false;
  }
  return sim::writeFile(ttyClass + "/console/active", name + "\n", error) &&
         sim::writeFile(
             ttyClass + "/" + name + "/dev",
             std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + "\n",
             error);
}

// A raw flash image for an option; none when `path` is empty.
bool readFlashImage(const char* option, const std::string& path, std::vector<uint8_t>& image,
                    std::string& error) {
  if (path.empty())
    return true;
  std::string bytes;
  if (!sim::readFile(path, bytes, error))
    return false;
  image.assign(bytes.begin(), bytes.end());
  if (image.size() == sim::kFlashSize)
    return true;
  error = std::string(option) + " " + path + ": " + std::to_string(image.size()) + " bytes, not " +
          std::to_string(sim::kFlashSize);
  return false;
}

struct ToolRun {
  int status = 0;  // as wait4 gives it
  int64_t wallMs = 0;
  int64_t cpuMs = 0;
};

int64_t cpuMs(const rusage& usage) {
  const auto ms = [](const timeval& t) {
    return static_cast<int64_t>(t.tv_sec) * kMsPerSecond + t.tv_usec / kUsPerMs;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Starts the tool as `tool HEXFILE TTY EXTRA...` with our stdin, stdout and
// stderr, and waits for it. False when it could not be started at all.
bool runTool(const std::string& tool, const std::vector<std::string>& args, ToolSignals& signals,
             ToolRun& run) {
  std::vector<char*> argv;
  std::string argv0 = tool;
  argv.push_back(argv0.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string cannotRun = "sandbox: cannot run " + tool + ": ";

  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    complain(0, std::string("fork: ") + strerror(errno));
    return false;
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    // No allocation here: another thread may have held the heap lock at fork.
    const char* reason = strerror(errno);
    [[maybe_unused]] ssize_t n = write(kErrFd, cannotRun.data(), cannotRun.size());
    n = write(kErrFd, reason, strlen(reason));
    n = write(kErrFd, "\n", 1);
    _exit(kCannotRunStatus);
  }
  gToolPid = pid;
  struct sigaction forward {};
  forward.sa_handler = forwardSignal;
  forward.sa_flags = SA_RESTART;
  sigaction(SIGINT, &forward, nullptr);
  sigaction(SIGTERM, &forward, nullptr);
  sigaction(SIGQUIT, &forward, nullptr);
  signals.start(pid, start);

  // Wait without reaping first, so that no signal can reach a reused pid.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  const Clock::time_point end = Clock::now();
  gToolPid = 0;
  signals.toolEnded();
  rusage usage{};
  while (wait4(pid, &run.status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  run.cpuMs = cpuMs(usage);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  sim::SandboxOptions options;
  std::string error;
  if (!sim::parseSandboxOptions(args, options, error)) {
    complain(0, error);
    say(kErrFd, sim::sandboxUsage(kProgram));
    return kUsageStatus;
  }
  if (options.help) {
    say(kOutFd, sim::sandboxUsage(kProgram));
    return 0;
  }
  const std::string tool = !options.command.empty() ? options.command.front()
                           : options.tool.empty()   ? defaultToolPath()
                                                    : options.tool;
  std::vector<uint8_t> expected;
  std::vector<uint8_t> initialFlash;
  if (!readFlashImage("--expect-bin", options.expectBin, expected, error) ||
      !readFlashImage("--initial-flash", options.initialFlash, initialFlash, error))
    return complain(kUsageStatus, error);

  // Whatever the tool leaves running stays below the sandbox, where the
  // check for processes still holding the tty looks.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Before any thread: a user namespace can only be entered single-threaded.
  if (!sim::enterPrivateMountNamespace(error) || !sim::mountScratch(kSysClass, error))
    return complain(kNoNamespaceStatus, "cannot create a mount namespace: " + error);
  if (mkdir(kGpioDir, kDirectoryMode) != 0)
    return complain(kSetupFailedStatus, std::string("mkdir ") + kGpioDir + ": " + strerror(errno));

  sim::SandboxOutcome outcome;
  outcome.toolName = tool.substr(tool.rfind('/') + 1);
  outcome.gpio = options.gpio;
  sim::Record record;
  std::vector<uint8_t> flash;
  sim::WireFigures wire;
  ToolRun run;
  std::unique_ptr<SecondRun> secondRun;
  {
    std::unique_ptr<sim::PtyChip> chip;
    try {
      chip = std::make_unique<sim::PtyChip>(options.sim.chip);
    } catch (const std::system_error& e) {
      return complain(kSetupFailedStatus, std::string("no pseudo-terminal: ") + e.what());
    }
    sim::SysfsGpioTree tree(kGpioDir, options.gpioLine, options.value);
    const std::string valuePath = tree.linePath("/value");
    const bool fifo = options.value == sim::ValueFile::Fifo;
    // The tool's '1' and '0' on the value file reach the chip's reset input.
    if (fifo && !sim::isPreExported(options.gpio))
      tree.onLineCreated([&chip, valuePath] { chip->watchResetFifo(valuePath); });
    if (!buildGpioTree(tree, options.gpio, error))
      return complain(kSetupFailedStatus, error);
    int foundLevelFd = -1;
    if (fifo && sim::isPreExported(options.gpio) &&
        (foundLevelFd = presetFoundLine(tree, *chip, options.gpio, error)) < 0)
      return complain(kSetupFailedStatus, error);

    if (!initialFlash.empty())
      chip->withModel([&initialFlash](sim::ChipModel& model) { model.flash() = initialFlash; });

    const std::string slave = chip->slavePath();
    if (!setUpTty(slave, options, error) ||
        (options.kernelConsole && !fakeKernelConsole(slave, error)))
      return complain(kSetupFailedStatus, error);
    std::string tty = slave;
    if (!options.sim.link.empty()) {
      if (!sim::makePtyLink(options.sim.link, slave, error))
        return complain(kSetupFailedStatus, error);
      tty = options.sim.link;
    }
    // Started last: nothing below returns before it is stopped.
    const pid_t holder = sim::startTtyHolder(
        slave, options.ttyExclusive ? sim::TtyHolder::Exclusive : options.ttyHolder, error);
    if (holder < 0) {
      if (!options.sim.link.empty())
        sim::removePtyLink(options.sim.link, slave);
      return complain(kSetupFailedStatus, error);
    }
    std::vector<std::string> toolArgs = {options.hexFile, tty};
    toolArgs.insert(toolArgs.end(), options.toolArgs.begin(), options.toolArgs.end());
    if (!options.command.empty())
      toolArgs.assign(options.command.begin() + 1, options.command.end());
    secondRun = std::make_unique<SecondRun>(tool, toolArgs);
    std::vector<sim::SignalRule> rules = options.signals;
    rules.insert(rules.end(), options.secondRuns.begin(), options.secondRuns.end());
    rules.insert(rules.end(), options.lateReaders.begin(), options.lateReaders.end());
    ToolSignals signals(std::move(rules), secondRun.get(), slave);
    // The first input comes after the tool has set the line up. The chip
    // holds its lock around each call, and until onInput(nullptr) below.
    chip->onInput([&](const sim::ChipModel& model) {
      if (outcome.ttyFlagsDuring.empty())
        outcome.ttyFlagsDuring = ttyFlagsOf(*chip);
      signals.onChipInput(model);
    });

    const bool ran = runTool(tool, toolArgs, signals, run);
    chip->onInput(nullptr);
    signals.toolEnded();
    secondRun->wait();
    outcome.signalsSent = signals.sent();
    if (!options.sim.link.empty())
      sim::removePtyLink(options.sim.link, slave);
    if (!ran) {
      sim::stopTtyHolder(holder);
      return kSetupFailedStatus;
    }

    signals.stopReader();
    outcome.ttyFlagsAfter = ttyFlagsOf(*chip);
    outcome.ttyExclusiveAfter = ttyExclusive(slave);
    // The holder was the test's, not something the tool left behind.
    sim::stopTtyHolder(holder);
    outcome.ttyHolders = sim::descendantsHolding(slave, getpid());
    if (foundLevelFd >= 0)
      close(foundLevelFd);
    outcome.exportWrites = tree.exportWrites();
    outcome.unexportWrites = tree.unexportWrites();
    outcome.direction = readTrimmed(tree.linePath("/direction"));
    chip->withModel([&](sim::ChipModel& model) {
      record = model.record();
      flash = model.flash();
      outcome.chipInReset = model.inReset();
    });
    secondRun->fill(outcome);
    wire = chip->wireFigures();
  }

  outcome.wallMs = run.wallMs;
  outcome.cpuMs = run.cpuMs;
  int status = kSetupFailedStatus;
  if (WIFEXITED(run.status)) {
    outcome.exitStatus = WEXITSTATUS(run.status);
    status = outcome.exitStatus;
  } else if (WIFSIGNALED(run.status)) {
    outcome.termSignal = WTERMSIG(run.status);
    status = kSignalStatusBase + outcome.termSignal;
  }
  if (!expected.empty()) {
    outcome.compared = true;
    outcome.firstDifference = sim::firstDifference(flash, expected);
  }

  if (!options.sim.dumpFlash.empty())
    writeOut(options.sim.dumpFlash, sim::bytesOf(flash));
  if (!options.sim.dumpFrames.empty())
    writeOut(options.sim.dumpFrames, sim::bytesOf(record.frames));
  if (!options.sim.report.empty())
    writeOut(options.sim.report,
             sim::formatSandboxReport(outcome, record) + sim::formatWireReport(wire));
  say(kErrFd, sim::formatSandboxSummary(outcome, record));
  return status;
}
