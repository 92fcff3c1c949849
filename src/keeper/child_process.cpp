#include "keeper/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/cancel.h"
#include "sysio/timed_io.h"
#include "sysio/unique_fd.h"

namespace {

constexpr const char* kToolName = "uartflash";
constexpr int kCannotRunStatus = 127;
constexpr int kLogWriteMs = 1000;
constexpr size_t kReadBlock = 4096;
// How often the keeper looks for the tool's end once its output has closed.
constexpr long kExitLookNs = 10'000'000;

ChildExit exitOf(int status) {
  ChildExit exit;
  exit.started = true;
  exit.exited = WIFEXITED(status);
  exit.status = exit.exited ? WEXITSTATUS(status) : -1;
  exit.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return exit;
}

std::vector<char*> argvOf(std::vector<std::string>& words) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

// In the child, before exec: exec resets the keeper's handlers, but not the
// mask, and until then a stop that comes would be caught and lost; with the
// default action it ends the child before the tool starts.
void unblockSignals() {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The last line that the tool wrote on standard error, as a reader of its
// console would see it, from its output as it comes.
struct ToolLines {
  std::string pending;  // after the last newline
  std::string last;
};

void addOutput(ToolLines& lines, const char* bytes, size_t size) {
  lines.pending.append(bytes, size);
  for (size_t end = lines.pending.find('\n'); end != std::string::npos;
       end = lines.pending.find('\n')) {
    std::string line = lines.pending.substr(0, end);
    lines.pending.erase(0, end + 1);
    // The tool wipes its status line before a message; a plain log has none.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
      line.pop_back();
    const size_t lastReturn = line.rfind('\r');
    if (lastReturn != std::string::npos)
      line.erase(0, lastReturn + 1);
    if (!line.empty())
      lines.last = line;
  }
}

// Copies the tool's standard error into the log until it closes, and waits
// for the tool's end; a stop asked of the keeper meanwhile is passed on to
// the tool, once. SIGINT and SIGTERM stay blocked but while the keeper waits
// (`waitMask`), so that none comes between the look at the request and the
// wait. The tool's wait status.
int followTool(pid_t pid, UniqueFd& output, int logFd, const sigset_t& waitMask, ToolLines& lines) {
  bool passedOn = false;
  int status = 0;
  char block[kReadBlock];
  for (;;) {
    if (!passedOn && isCancelled()) {
      kill(pid, cancelSignal());
      passedOn = true;
    }
    if (!output.isOpen()) {
      const pid_t ended = waitpid(pid, &status, WNOHANG);
      if (ended == pid || (ended < 0 && errno != EINTR))
        return status;
      // The output closes as the tool ends: its end follows at once.
      const timespec exitLook{.tv_sec = 0, .tv_nsec = kExitLookNs};
      ppoll(nullptr, 0, &exitLook, &waitMask);
      continue;
    }
    pollfd readable{.fd = output.get(), .events = POLLIN, .revents = 0};
    if (ppoll(&readable, 1, nullptr, &waitMask) <= 0)
      continue;
    const ssize_t n = read(output.get(), block, sizeof block);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      output.reset();
      continue;
    }
    writeAll(logFd, block, static_cast<size_t>(n), kLogWriteMs);
    addOutput(lines, block, static_cast<size_t>(n));
  }
}

}  // namespace

ChildExit runToolProcess(const std::string& program, const std::vector<std::string>& args,
                         int logFd) {
  std::vector<std::string> words = args;
  words.insert(words.begin(), program);
  std::vector<char*> argv = argvOf(words);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0)
    return {.lastError = std::string("pipe: ") + strerror(errno)};
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigset_t waitMask;
  sigprocmask(SIG_BLOCK, &stops, &waitMask);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const std::string reason = strerror(errno);
    sigprocmask(SIG_SETMASK, &waitMask, nullptr);
    return {.lastError = "fork: " + reason};
  }
  if (pid == 0) {
    // A keeper killed while the tool runs leaves nobody to read the result:
    // the tool cancels and gives the chip's line back.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
      _exit(kCannotRunStatus);
    unblockSignals();
    dup2(writeEnd.get(), 2);
    if (program.find('/') != std::string::npos)
      execv(argv[0], argv.data());
    else
      execvp(argv[0], argv.data());
    const char* reason = strerror(errno);
    [[maybe_unused]] ssize_t n = write(2, "cannot run uartflash: ", 22);
    n = write(2, reason, strlen(reason));
    _exit(kCannotRunStatus);
  }
  writeEnd.reset();
  ToolLines lines;
  const int status = followTool(pid, readEnd, logFd, waitMask, lines);
  sigprocmask(SIG_SETMASK, &waitMask, nullptr);
  ChildExit exit = exitOf(status);
  exit.lastError = lines.pending.empty() ? lines.last : lines.pending;
  if (exit.exited && exit.status == kCannotRunStatus && exit.lastError.starts_with("cannot run"))
    exit.started = false;
  return exit;
}

ChildExit runShellCommand(const std::string& command) {
  std::vector<std::string> words = {"sh", "-c", command};
  std::vector<char*> argv = argvOf(words);
  const pid_t pid = fork();
  if (pid < 0)
    return {.lastError = std::string("fork: ") + strerror(errno)};
  if (pid == 0) {
    unblockSignals();
    execvp("sh", argv.data());
    _exit(kCannotRunStatus);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exitOf(status);
}

std::string toolProgram() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir.erase(dir.rfind('/') + 1);
    std::string beside = dir + kToolName;
    if (access(beside.c_str(), X_OK) == 0)
      return beside;
  }
  return kToolName;
}
