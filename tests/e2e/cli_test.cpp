// The command line of the real binary: usage text, unreadable and malformed
// HEX files, each with its exact output on both streams and exit status 1.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/capture.h"

namespace {

using testing_support::wipe;

const std::string kBinary = UARTFLASH_BINARY;
const std::string kStageLine = "\r  0.00% Sector  0/63 addr=0x000000 Reading hex-file ";

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

int scratchFile() {
  char name[] = "/tmp/uartflash-cli-XXXXXX";
  const int fd = mkstemp(name);
  unlink(name);
  return fd;
}

std::string readAllFrom(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Runs the binary with exactly `argv` (argv[0] included; empty means an empty
// argument vector), stdin from /dev/null, stdout and stderr into files.
ToolRun runTool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* environment[] = {nullptr};

  const int out = scratchFile();
  const int err = scratchFile();
  const pid_t pid = fork();
  if (pid == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(kBinary.c_str(), args.data(), environment);
    _exit(127);
  }
  ToolRun run;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  run.out = readAllFrom(out);
  run.err = readAllFrom(err);
  return run;
}

struct CliCase {
  const char* name;
  std::vector<std::string> argv;
  std::string out;
  std::string err;
};

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/uartflash-cli-dir-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
  }
  void TearDown() override {
    unlink((dir + "/bad.hex").c_str());
    rmdir(dir.c_str());
  }
  std::string dir;
};

TEST_F(CommandLineTest, FailingRunsPrintExactlyTheirMessage) {
  const std::string missing = dir + "/missing.hex";
  const std::string bad = dir + "/bad.hex";
  std::ofstream(bad) << ":00000001FF\n:0100000401FA\n";
  const std::string tty = dir + "/tty-never-opened";
  const std::string usage = " hexFile /dev/ttyPath\n";

  const std::vector<CliCase> cases = {
      {"no argument", {kBinary}, wipe(), wipe() + "Usage " + kBinary + usage},
      {"one argument, program name shown unchanged",
       {"./some name", missing},
       wipe(),
       wipe() + "Usage ./some name" + usage},
      {"empty argument vector", {}, wipe(), wipe() + "Usage " + usage},
      {"HEX file missing",
       {kBinary, missing, tty},
       kStageLine + wipe(kStageLine.size()),
       wipe(kStageLine.size()) + "Failed to open " + missing + "\n"},
      {"HEX file malformed",
       {kBinary, bad, tty},
       kStageLine + wipe(kStageLine.size()),
       wipe(kStageLine.size()) +
           "extended address has wrong data length on line ':0100000401FA'\n"},
  };
  for (const CliCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = runTool(c.argv);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
