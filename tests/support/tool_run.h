#pragma once

// Runs the tool built with the tests directly, without the sandbox: exactly
// the argument vector given, an empty environment, stdin from /dev/null, and
// both output streams kept byte for byte.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/capture.h"

namespace testing_support {

struct ToolRun {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// argv[0] included; an empty `argv` is an empty argument vector.
inline ToolRun runTool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* environment[] = {nullptr};

  const int out = unlinkedScratchFile();
  const int err = unlinkedScratchFile();
  const pid_t pid = fork();
  if (pid == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(UARTFLASH_BINARY, args.data(), environment);
    _exit(127);
  }
  ToolRun run;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  run.out = readFromStartAndClose(out);
  run.err = readFromStartAndClose(err);
  return run;
}

}  // namespace testing_support
