#pragma once

// Runs uartflash-sandbox, which runs the real tool against the simulated
// chip, and keeps what the run leaves behind: exit status, both streams, the
// sandbox's key=value report and the elapsed time. Optionally sends a signal
// to the sandbox (which passes it on to the tool) as soon as the tool's
// standard output shows a given text, for cancellations at a moment that
// only the status line marks, such as a countdown.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

// The sandbox's status when the system refuses it a mount namespace.
inline constexpr int kNoNamespaceStatus = 77;
// A run that has not ended by then hangs: it is killed and the test fails.
inline constexpr int kRunLimitMs = 120000;
inline constexpr int kPollSliceMs = 100;
inline constexpr int kExecFailedStatus = 126;
inline constexpr int kSignalStatusBase = 128;
inline constexpr const char* kSummaryPrefix = "sandbox: ";

struct SignalOnOutput {
  std::string text;  // sent once, when standard output first contains this
  int signal = SIGINT;
};

struct SandboxRun {
  int status = -1;  // the sandbox's: the tool's own, 77 without namespaces
  bool timedOut = false;
  bool signalled = false;  // the SignalOnOutput was sent
  std::string out;         // the tool's standard output
  std::string err;         // the tool's standard error
  std::string summary;     // the sandbox's own closing line
  std::map<std::string, std::string> report;
  int64_t elapsedMs = 0;

  // A key the report lacks must not pass for any expected value.
  std::string value(const std::string& key) const {
    const auto it = report.find(key);
    return it == report.end() ? "<no " + key + " in the report>" : it->second;
  }
  int number(const std::string& key) const {
    const auto it = report.find(key);
    return it == report.end() ? -1 : std::atoi(it->second.c_str());
  }
};

inline std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::map<std::string, std::string> parseReport(const std::string& text) {
  std::map<std::string, std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos)
      lines[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return lines;
}

// Runs `uartflash-sandbox --report DIR/report OPTIONS -- HEXFILE TOOLARGS...`
// with the tool built alongside the tests, unless OPTIONS name one with --tool.
inline SandboxRun runSandbox(const std::string& scratchDir, std::vector<std::string> options,
                             const std::string& hexFile,
                             const std::vector<std::string>& toolArgs = {},
                             const std::optional<SignalOnOutput>& trigger = std::nullopt) {
  const std::string reportPath = scratchDir + "/report";
  unlink(reportPath.c_str());
  std::vector<std::string> args = {UARTFLASH_SANDBOX_BINARY, "--report", reportPath, "--tool",
                                   UARTFLASH_BINARY};
  args.insert(args.end(), options.begin(), options.end());  // a later --tool wins
  args.push_back("--");
  args.push_back(hexFile);
  args.insert(args.end(), toolArgs.begin(), toolArgs.end());
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  SandboxRun run;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // A group of its own, so that a hung run can be killed with its tool.
    setpgid(0, 0);
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    execv(argv[0], argv.data());
    _exit(kExecFailedStatus);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    close(outPipe[0]);
    close(errPipe[0]);
    return run;
  }

  std::string err;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &err};
  int openPipes = 2;
  while (openPipes > 0) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    if (elapsed > kRunLimitMs) {
      run.timedOut = true;
      kill(-pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, kPollSliceMs) <= 0)
      continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --openPipes;
      }
    }
    if (trigger && !run.signalled && run.out.find(trigger->text) != std::string::npos) {
      // The sandbox passes SIGINT and SIGTERM on to the tool.
      kill(pid, trigger->signal);
      run.signalled = true;
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0)
      close(p.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  run.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : kSignalStatusBase + WTERMSIG(status);

  // The sandbox writes its summary line last, after the tool has ended.
  const size_t summary = err.rfind(kSummaryPrefix);
  if (summary != std::string::npos) {
    run.summary = err.substr(summary);
    err.erase(summary);
  }
  run.err = err;
  run.report = parseReport(readFileText(reportPath));
  return run;
}

}  // namespace e2e

// The sandbox cannot run where namespaces are refused: such a test is
// skipped with the sandbox's reason, never passed.
#define E2E_SKIP_WITHOUT_SANDBOX(run)                                                      \
  do {                                                                                     \
    if ((run).status == ::e2e::kNoNamespaceStatus)                                         \
      GTEST_SKIP() << "uartflash-sandbox cannot run here: " << (run).err << (run).summary; \
  } while (false)
