// The command line of the real binary: usage text, refused options, unreadable
// and malformed HEX files, each with its exact output on both streams and exit
// status 1; --help and --version.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace {

using testing_support::runTool;
using testing_support::ToolRun;
using testing_support::wipe;

const std::string kBinary = UARTFLASH_BINARY;
const std::string kStageLine = "\r  0.00% Sector  0/63 addr=0x000000 Reading hex-file ";

struct CliCase {
  const char* name;
  std::vector<std::string> argv;
  std::string out;
  std::string err;
};

// Each run ends with status 1 and exactly the case's output.
void expectFailures(const std::vector<CliCase>& cases) {
  for (const CliCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = runTool(c.argv);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    dir = scratch_.path();
  }
  testing_support::TempDir scratch_{"uartflash-cli-dir"};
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
       wipe(kStageLine.size()) + "Failed to open " + missing + ": No such file or directory\n"},
      {"HEX file malformed",
       {kBinary, bad, tty},
       kStageLine + wipe(kStageLine.size()),
       wipe(kStageLine.size()) +
           "extended address has wrong data length on line ':0100000401FA'\n"},
  };
  expectFailures(cases);
}

// Refused before anything is read or opened: no stage is drawn, the HEX
// file (which exists) is not read and the tty (which does not) not opened.
TEST_F(CommandLineTest, RefusedOptionsOpenNothing) {
  const std::string hex = dir + "/blank.hex";
  std::ofstream(hex) << ":00000001FF\n";
  const std::string tty = dir + "/tty-never-opened";
  const std::string usage = "Usage " + kBinary + " [options] hexFile /dev/ttyPath\n";
  const std::vector<CliCase> cases = {
      {"unknown option after the paths",
       {kBinary, hex, tty, "--dry-run"},
       wipe(),
       wipe() + kBinary + ": unknown option '--dry-run'\n" + usage},
      {"missing value",
       {kBinary, hex, tty, "--reset-gpio"},
       wipe(),
       wipe() + kBinary + ": option '--reset-gpio' needs a value\n" + usage},
      {"negative GPIO number",
       {kBinary, "--reset-gpio", "-5", hex, tty},
       wipe(),
       wipe() + kBinary + ": --reset-gpio needs a GPIO number from 0 to 2147483647, not '-5'\n" +
           usage},
      {"bad LINE",
       {kBinary, "--reset-line=gpiochip0:x", hex, tty},
       wipe(),
       wipe() + kBinary + ": --reset-line 'gpiochip0:x': 'x' is not a valid line offset\n" + usage},
      // A word after the two paths: an option whose dashes were lost or
      // pasted as an en dash must not leave the run on GPIO 22.
      {"dashes forgotten",
       {kBinary, hex, tty, "reset-gpio", "23"},
       wipe(),
       wipe() + kBinary + ": unexpected argument 'reset-gpio' after the two paths\n" + usage},
      {"en dash, quoted",
       {kBinary, hex, tty, "\xe2\x80\x93reset-gpio", "23"},
       wipe(),
       wipe() + kBinary +
           ": unexpected argument '\\xe2\\x80\\x93reset-gpio' after the two paths\n" + usage},
      {"escape codes in a value, quoted",
       {kBinary, "--reset-gpio", "\x1b]0;owned\x07", hex, tty},
       wipe(),
       wipe() + kBinary +
           ": --reset-gpio needs a GPIO number from 0 to 2147483647, not '\\x1b]0;owned\\x07'\n" +
           usage},
      {"both reset options",
       {kBinary, hex, "--reset-line", "GPIO22", tty, "--reset-gpio", "534"},
       wipe(),
       wipe() + kBinary + ": --reset-gpio and --reset-line cannot be used together\n" + usage},
      {"--check with a tty",
       {kBinary, "--check", hex, tty},
       wipe(),
       wipe() + kBinary + ": --check takes the HEX file alone, not a tty\n" + usage},
      {"--read-nvr with --check",
       {kBinary, "--read-nvr", "--check", tty},
       wipe(),
       wipe() + kBinary + ": --read-nvr and --check cannot be used together\n" + usage},
      {"--save-image without a file name",
       {kBinary, hex, tty, "--save-image"},
       wipe(),
       wipe() + kBinary + ": option '--save-image' needs a value\n" + usage},
      // A log has no live line to wipe, whether the style came before the
      // error or after it.
      {"unknown option under --progress=plain",
       {kBinary, "--progress=plain", hex, tty, "--dry-run"},
       "",
       kBinary + ": unknown option '--dry-run'\n" + usage},
      {"unknown option before --progress none",
       {kBinary, "--dry-run", hex, tty, "--progress", "none"},
       "",
       kBinary + ": unknown option '--dry-run'\n" + usage},
  };
  expectFailures(cases);
}

// Runs the tool on a valid HEX file and a tty that does not exist, within
// `limitKb` of address space; the status as waitpid gives it, stderr in `err`.
int runWithAddressSpace(rlim_t limitKb, const std::string& hex, std::string& err) {
  const int errFile = testing_support::unlinkedScratchFile();
  const pid_t pid = fork();
  if (pid == 0) {
    const int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, 0);
    dup2(devNull, 1);
    dup2(errFile, 2);
    const rlimit limit{limitKb * 1024, limitKb * 1024};
    setrlimit(RLIMIT_AS, &limit);
    execl(kBinary.c_str(), kBinary.c_str(), hex.c_str(), "/nonexistent/tty", nullptr);
    _exit(127);
  }
  int status = -1;
  if (pid > 0)
    waitpid(pid, &status, 0);
  err = testing_support::readFromStartAndClose(errFile);
  return status;
}

// Memory that runs out ends the run with one line and status 1, never in an
// uncaught std::bad_alloc. Tight limits fail in the loader or in the C++
// runtime before the tool runs; the limits where the tool itself runs out
// are found by trying them all.
TEST_F(CommandLineTest, MemoryThatRunsOutEndsWithOneLine) {
  constexpr rlim_t kFromKb = 2048;
  constexpr rlim_t kToKb = 16384;
  constexpr rlim_t kStepKb = 32;
  const std::string hex = dir + "/data.hex";
  std::ofstream(hex) << ":0400000001020304F2\n:00000001FF\n";
  int outOfMemory = 0;
  for (rlim_t kb = kFromKb; kb <= kToKb; kb += kStepKb) {
    std::string err;
    const int status = runWithAddressSpace(kb, hex, err);
    SCOPED_TRACE(std::to_string(kb) + " KB: " + err);
    EXPECT_EQ(err.find("std::bad_alloc"), std::string::npos);
    if (err.ends_with("\ruartflash: out of memory\n")) {
      ++outOfMemory;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    }
    if (err.find("openTTY:") != std::string::npos)
      break;  // enough memory for the whole run
  }
  if (outOfMemory == 0)
    GTEST_SKIP() << "no limit let the tool start and then run out of memory";
}

TEST_F(CommandLineTest, HelpAndVersionAnswerOnStandardOutput) {
  const ToolRun version = runTool({kBinary, "-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("uartflash ") + UARTFLASH_VERSION + "\n");
  EXPECT_EQ(version.err, "");

  // Asked for among the paths of a run: answered, nothing read.
  const ToolRun help = runTool({kBinary, dir + "/missing.hex", "/dev/null", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.substr(0, help.out.find('\n') + 1),
            "Usage " + kBinary + " [options] hexFile /dev/ttyPath\n");
  for (const char* shown : {"--reset-line LINE", "uartflash --check fw.hex",
                            "uartflash --check --save-image fw.bin fw.hex",
                            "uartflash --read-nvr /dev/ttyS0", "--read-lock-bits"})
    EXPECT_NE(help.out.find(shown), std::string::npos) << shown << "\n" << help.out;
  EXPECT_EQ(help.err, "");
}

}  // namespace
