// The real keeper and tool, end to end: how the tool's runs end becomes the
// keeper's exit status, its one reason line and the status; a stop asked of
// the keeper mid-flash reaches the tool, which unwinds in order.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/keeper_sandbox.h"

namespace keeper_sandbox {
namespace {

using KeeperRuns = KeeperSandboxTest;

// The last line of standard error before the sandbox's summary.
std::string lastErrorLine(const SandboxRun& r) {
  std::string err = r.err;
  while (!err.empty() && err.back() == '\n')
    err.pop_back();
  return err.substr(err.rfind('\n') + 1);
}

struct Ending {
  const char* name;
  std::vector<std::string> chip;  // the sandbox's options
  int status;
  const char* reason;  // a pattern for the last line of standard error
  const char* chipAfter;
};

TEST_F(KeeperRuns, EachEndingHasItsStatusReasonAndRecord) {
  commitA();
  saveStart();
  const std::vector<Ending> cases = {
      {"the chip's check fails on each pass",
       {"--crc-failures", "3"},
       1,
       "uartflash-keeper: the chip's CRC check failed 3 times",
       "unknown"},
      {"a chip that never answers",
       {"--silent-enables", "1000"},
       3,
       "uartflash-keeper: the chip did not answer",
       "unknown"},
      {"SIGTERM to the keeper mid-flash",
       {"--signal", "SIGTERM:frame=erase:2"},
       1,
       "uartflash-keeper: the flash was cancelled by a signal",
       "unknown"},
      {"SIGINT to the keeper as the flash begins",
       {"--signal", "SIGINT:frame=erase:1"},
       1,
       "uartflash-keeper: the flash was cancelled by a signal",
       "unknown"},
      {"the tty held by another process",
       {"--tty-holder=open"},
       2,
       "uartflash-keeper: the tty is held by [0-9]+ tty-holder",
       "committed"},
  };
  for (const Ending& c : cases) {
    SCOPED_TRACE(c.name);
    restoreStart();
    fs::remove(w_ + "/hooks");
    const SandboxRun r = session({"run", "install", "fw-b", w_ + "/fw-b.hex"}, c.chip);
    EXPECT_EQ(r.status, c.status) << r.err << r.summary;
    EXPECT_TRUE(std::regex_match(lastErrorLine(r), std::regex(c.reason))) << r.err;
    // The tool's result is one line of the log.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nuartflash-keeper: uartflash result: "
                                                    "\\{\"outcome\":[^\n]*\\}\n")))
        << r.out;
    // However the tool's run ended, it gave the reset line back.
    EXPECT_EQ(r.value("gpio"), "unexported") << r.summary;
    EXPECT_EQ(r.value("chip_in_reset"), "0");
    // The maker's commands framed the flash, a cancelled one too.
    EXPECT_EQ(readText(w_ + "/hooks"), "before\nafter\n");
    then({});
    EXPECT_EQ(status()["chip"], c.chipAfter) << readText(w_ + "/status.out");
    if (std::string(c.chipAfter) == "committed") {
      EXPECT_EQ(chipHolds(), "fw-a");
    }
  }
}

}  // namespace
}  // namespace keeper_sandbox
