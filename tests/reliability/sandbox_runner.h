#pragma once

// Runs uartflash-sandbox, which runs the real tool against the simulated
// chip, and keeps what the run leaves: exit status, the tool's output, the
// sandbox's key=value report and the elapsed time. A run that outlasts its
// hard limit is killed with its whole process group.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace reliability {

// The sandbox's status when the system refuses it a mount namespace.
inline constexpr int kNoNamespaceStatus = 77;

struct SandboxResult {
  int status = -1;    // the sandbox's exit status, which is the tool's; -1 when killed
  bool hung = false;  // killed at the hard limit
  std::string out;    // the tool's standard output
  std::string err;    // the tool's standard error, then the sandbox's summary line
  std::map<std::string, std::string> report;
  int64_t elapsedMs = 0;

  // A key that the report lacks reads as "<no KEY>" and as -1: never as a
  // value a check could accept by chance.
  std::string value(const std::string& key) const;
  int64_t number(const std::string& key) const;
};

// Each run and each set of test firmware gets a scratch directory of its own.
inline constexpr const char* kScratchPrefix = "uartflash-rel";

// The simulated chip of every reliability run: erases and programs keep it
// busy briefly, so that each is polled, and its CRC check finishes at once
// (a busy CRC check costs the tool a second a poll).
std::vector<std::string> quickChipOptions();

// `uartflash-sandbox --report DIR/report --tool UARTFLASH OPTIONS -- HEXFILE`
// with standard input from /dev/null.
SandboxResult runSandbox(const testing_support::TempDir& dir,
                         const std::vector<std::string>& options, const std::string& hexFile,
                         int64_t hardLimitMs);

// The text of the status line as last drawn: after the last carriage return,
// without the padding blanks and the closing newline.
std::string lastStatusText(const std::string& out);

}  // namespace reliability
