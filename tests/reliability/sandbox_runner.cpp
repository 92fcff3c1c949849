/*
 * Runs the sandbox as a child process and gathers its results. runSandbox forks, sends the child's
 * output to files in the scratch directory, and polls until the child ends or the hard limit
 * passes. Only after the child is reaped does it read the files and parse the report, which
 * callers then query through value and number.
 */
#include "reliability/sandbox_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace reliability {
namespace {

constexpr int kExecFailedStatus = 126;
constexpr int kWaitSliceMs = 20;
constexpr mode_t kFileMode = 0644;

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits at the first '=', so a value may hold more of them: "a=b=c" gives key "a" and value
// "b=c". Lines without '=' are dropped, and a repeated key keeps its last value.
std::map<std::string, std::string> parseReport(const std::string& text) {
  std::map<std::string, std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos)
      lines[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return lines;
}

}  // namespace

std::string SandboxResult::value(const std::string& key) const {
  const auto it = report.find(key);
  return it == report.end() ? "<no " + key + ">" : it->second;
}

// A value that is present must start with a number, since stoll throws on other text.
int64_t SandboxResult::number(const std::string& key) const {
  const auto it = report.find(key);
  return it == report.end() || it->second.empty() ? -1 : std::stoll(it->second);
}

std::vector<std::string> quickChipOptions() {
  return {"--erase-busy-us", "2000", "--program-busy-us", "2000"};
}

SandboxResult runSandbox(const testing_support::TempDir& dir,
                         const std::vector<std::string>& options, const std::string& hexFile,
                         int64_t hardLimitMs) {
  const std::string reportPath = dir.file("report");
  const std::string outPath = dir.file("stdout");
  const std::string errPath = dir.file("stderr");
  // Removes a report left by an earlier run in the same directory, which would otherwise be read
  // as this run's if the sandbox wrote none.
  unlink(reportPath.c_str());
  std::vector<std::string> args = {UARTFLASH_SANDBOX_BINARY, "--report", reportPath, "--tool",
                                   UARTFLASH_BINARY};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--");
  args.push_back(hexFile);
  // These pointers lead into the strings of args, so args must not change from here until execv.
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  SandboxResult result;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A process group of its own, so that a hung run goes with its tool.
    setpgid(0, 0);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
      _exit(kExecFailedStatus);
    close(in);
    close(out);
    close(err);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit leaves the stdio buffers copied from the parent
    // unflushed, so nothing is printed twice.
    _exit(kExecFailedStatus);
  }

  int status = 0;
  for (;;) {
    // WNOHANG keeps the wait from blocking, so that the limit is checked about every 20 ms.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid)
      break;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    // The loop goes on after the kill, because the child must still be reaped; the flag keeps the
    // signals from being sent again.
    if (elapsed > hardLimitMs && !result.hung) {
      result.hung = true;
      kill(-pid, SIGKILL);
      // Covers a child that has not yet reached setpgid, when no group of that number exists.
      kill(pid, SIGKILL);
    }
    usleep(kWaitSliceMs * 1000);
  }
  result.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  // A child ended by a signal has no exit status, so it reads as -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = readFileText(outPath);
  result.err = readFileText(errPath);
  result.report = parseReport(readFileText(reportPath));
  return result;
}

std::string lastStatusText(const std::string& out) {
  const size_t cr = out.rfind('\r');
  std::string text = cr == std::string::npos ? out : out.substr(cr + 1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n'))
    text.pop_back();
  return text;
}

}  // namespace reliability
