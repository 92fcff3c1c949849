#include "keeper/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sysio/timed_io.h"
#include "sysio/unique_fd.h"

namespace {

constexpr const char* kToolName = "uartflash";
constexpr int kCannotRunStatus = 127;
constexpr int kLogWriteMs = 1000;
constexpr size_t kReadBlock = 4096;

volatile sig_atomic_t gStopRequested = 0;
volatile sig_atomic_t gToolPid = 0;

void onStopSignal(int signal) {
  gStopRequested = 1;
  if (gToolPid > 0)
    kill(gToolPid, signal);
}

ChildExit exitOf(pid_t pid) {
  ChildExit exit;
  exit.started = true;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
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

// In the child, before exec: the keeper's handlers are reset by exec, the
// mask is not.
void unblockSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A log reader that went away must not end the keeper half-way.
  signal(SIGPIPE, SIG_IGN);
}

bool stopRequested() {
  return gStopRequested != 0;
}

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
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0)
    return {.lastError = std::string("fork: ") + strerror(errno)};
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
  gToolPid = pid;
  // A stop asked for just before the tool started is passed on now.
  if (gStopRequested != 0)
    kill(pid, SIGTERM);
  writeEnd.reset();
  std::string pending;
  std::string lastLine;
  char block[kReadBlock];
  for (;;) {
    const ssize_t n = read(readEnd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    writeAll(logFd, block, static_cast<size_t>(n), kLogWriteMs);
    pending.append(block, static_cast<size_t>(n));
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      // The tool wipes its status line before a message; a plain log has none.
      while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
      const size_t lastReturn = line.rfind('\r');
      if (lastReturn != std::string::npos)
        line.erase(0, lastReturn + 1);
      if (!line.empty())
        lastLine = line;
    }
  }
  if (!pending.empty())
    lastLine = pending;
  ChildExit exit = exitOf(pid);
  gToolPid = 0;
  exit.lastError = lastLine;
  if (exit.exited && exit.status == kCannotRunStatus && lastLine.starts_with("cannot run"))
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
  return exitOf(pid);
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
