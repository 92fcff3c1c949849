/*
 * Starts the sandbox as a child process, collects its two output streams through pipes while it
 * runs, and turns the outcome into a SandboxRun. One loop in runSandbox does the waiting: it
 * checks for the child's end, drains the pipes, sends the requested signal and enforces the limit.
 * After the loop the closing line is split from standard error and the report file is parsed by
 * readKeyValues, whose map value and number look up.
 */
#include "support/sandbox_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "support/temp_dir.h"

namespace testing_support {
namespace {

// The longest sleep between two checks for the child's end and the limit; output wakes the loop
// sooner.
constexpr int kPollSliceMs = 100;
constexpr int kExecFailedStatus = 126;
constexpr int kSignalStatusBase = 128;
constexpr size_t kReadChunk = 65536;
constexpr const char* kSummaryPrefix = "sandbox: ";

int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Reads what the pipe holds now; false once it is closed at the far end.
bool drain(int fd, std::string& sink) {
  char buffer[kReadChunk];
  // Needs a non-blocking descriptor: EAGAIN is what ends the loop while the writer is still there.
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0)
      sink.append(buffer, static_cast<size_t>(n));
    else
      return n < 0 && errno == EAGAIN;
  }
}

}  // namespace

std::string SandboxRun::value(const std::string& key) const {
  const auto it = report.find(key);
  return it == report.end() ? "<no " + key + " in the report>" : it->second;
}

int64_t SandboxRun::number(const std::string& key) const {
  const auto it = report.find(key);
  // An empty value also gives -1, since std::stoll throws when it finds no number.
  return it == report.end() || it->second.empty() ? -1 : std::stoll(it->second);
}

std::map<std::string, std::string> readKeyValues(const std::string& path) {
  std::map<std::string, std::string> values;
  std::istringstream lines(readText(path));
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". A repeated key keeps its
    // last value.
    const size_t equals = line.find('=');
    if (equals != std::string::npos)
      values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

std::vector<std::string> builtToolArgs(const std::vector<std::string>& options,
                                       const std::string& hexFile,
                                       const std::vector<std::string>& toolArgs) {
  std::vector<std::string> args = {"--tool", UARTFLASH_BINARY};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--");
  args.push_back(hexFile);
  args.insert(args.end(), toolArgs.begin(), toolArgs.end());
  return args;
}

SandboxRun runSandbox(const SandboxCall& call) {
  std::vector<std::string> args = {call.sandbox.empty() ? UARTFLASH_SANDBOX_BINARY : call.sandbox,
                                   "--report", call.reportPath};
  args.insert(args.end(), call.args.begin(), call.args.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until execv.
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // Removes the report of an earlier run, which would otherwise be read as this one's if the
  // sandbox wrote none.
  unlink(call.reportPath.c_str());

  SandboxRun run;
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the pipes' own descriptors out of the sandbox; the copies that dup2 makes
  // as 1 and 2 do not carry the flag and stay open.
  if (pipe2(outPipe, O_CLOEXEC) != 0)
    return run;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return run;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // A process group of its own, so that a hung run goes with its tool.
    setpgid(0, 0);
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0)
      _exit(kExecFailedStatus);
    for (const auto& [name, value] : call.environment)
      setenv(name.c_str(), value.c_str(), 1);
    execv(argv[0], argv.data());
    _exit(kExecFailedStatus);
  }
  // The parent must give up its write ends, or its reads would never see the end of the streams.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return run;
  }
  fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
  fcntl(errPipe[0], F_SETFL, O_NONBLOCK);

  // Reads both streams until the sandbox has ended: a process it leaves
  // behind holding the pipes does not keep the run going.
  std::string err;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &err};
  int status = 0;
  for (;;) {
    // Asked before draining: once the child has ended, the drain below still picks up what it
    // wrote last. In the other order, output written between the two steps would be lost.
    const bool ended = waitpid(pid, &status, WNOHANG) == pid;
    for (int i = 0; i < 2; ++i)
      if (fds[i].fd >= 0 && !drain(fds[i].fd, *sinks[i])) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    if (ended)
      break;
    // Searches all output so far, so a text split over two reads is still found.
    if (call.trigger && !run.signalled && run.out.find(call.trigger->text) != std::string::npos) {
      // The sandbox passes SIGINT and SIGTERM on to the tool.
      kill(pid, call.trigger->signal);
      run.signalled = true;
    }
    // The loop goes on after the kill until waitpid has collected the child; the flag keeps the
    // kill from being repeated.
    if (msSince(start) > call.limitMs && !run.timedOut) {
      run.timedOut = true;
      kill(-pid, SIGKILL);
      // Reaches the child even if it has not yet made its own group, when the group kill finds
      // nothing.
      kill(pid, SIGKILL);
    }
    // Closed streams have descriptor -1, which poll ignores; with both closed this is a plain
    // sleep.
    poll(fds, 2, kPollSliceMs);
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0)
      close(p.fd);
  run.elapsedMs = msSince(start);
  // A run killed at the limit by SIGKILL, signal 9, gives 128 + 9 = 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : kSignalStatusBase + WTERMSIG(status);

  // The sandbox writes its summary line last, after the tool has ended.
  const size_t summary = err.rfind(kSummaryPrefix);
  if (summary != std::string::npos) {
    run.summary = err.substr(summary);
    err.erase(summary);
  }
  run.err = err;
  run.report = readKeyValues(call.reportPath);
  return run;
}

}  // namespace testing_support
