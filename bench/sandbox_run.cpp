/*
 * Runs the sandbox program as a child process, waits for it, and turns the report it leaves into a
 * map queried by key. runSandbox builds the command line, forks, and reads the report once the
 * child has exited normally. If the fork fails or a signal ends the child, the result keeps its
 * default status of -1 and an empty report.
 */
#include "sandbox_run.h"

#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace bench {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr int kCannotRunStatus = 127;

}  // namespace

int64_t SandboxRun::number(const std::string& key) const {
  const auto it = report.find(key);
  return it == report.end() ? 0 : std::stoll(it->second);
}

std::map<std::string, std::string> readKeyValues(const std::string& path) {
  std::map<std::string, std::string> values;
  std::istringstream lines(testing_support::readText(path));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos)
      values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

SandboxRun runSandbox(const std::string& sandbox, const std::vector<std::string>& args,
                      const std::string& input, const std::string& reportPath,
                      const std::string& outputPath) {
  const std::string output = outputPath.empty() ? "/dev/null" : outputPath;
  std::vector<std::string> all = {sandbox};
  all.insert(all.end(), args.begin(), args.end());
  all.insert(all.end(), {"--report", reportPath, "--", input});
  // The pointers lead into the strings of `all`, so `all` must stay unchanged until execv.
  std::vector<char*> argv;
  for (std::string& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  // Otherwise a sandbox that dies early would leave an earlier run's report to be read as its own.
  unlink(reportPath.c_str());
  SandboxRun run;
  const pid_t pid = fork();
  if (pid < 0)
    return run;
  if (pid == 0) {
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
    dup2(fd, 1);
    dup2(fd, 2);
    execv(argv[0], argv.data());
    _exit(kCannotRunStatus);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return run;
  run.status = WEXITSTATUS(status);
  run.report = readKeyValues(reportPath);
  return run;
}

}  // namespace bench
