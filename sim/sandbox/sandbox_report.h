#pragma once

// What a sandboxed run of the tool came to, for scripts (key=value lines)
// and for people (one summary line).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/chip/chip_model.h"
#include "sim/sandbox/sandbox_options.h"

namespace sim {

struct SandboxOutcome {
  std::string toolName;  // as the summary names it
  GpioState gpio = GpioState::Unexported;
  int exitStatus = -1;  // -1 when a signal ended the tool
  int termSignal = 0;   // the signal that ended it, 0 when it exited
  int64_t wallMs = 0;
  int64_t cpuMs = 0;                     // user + system
  std::vector<std::string> signalsSent;  // the --signal rules that fired
  std::string exportWrites;              // what the tool wrote to export
  std::string unexportWrites;            // ... and to unexport
  std::string direction;                 // the line's direction at the end, trimmed
  std::string ttyFlagsDuring;  // ttyFlagNames when the chip first heard of the tool; "" if never
  std::string ttyFlagsAfter;   // ... after the tool ended
  bool ttyExclusiveAfter = false;  // TIOCEXCL still set on the tty after the tool ended
  int ttyHolders = 0;            // other processes still holding the pty slave after the tool ended
  bool chipInReset = false;      // the reset line was left high: the chip is held in reset
  bool secondRun = false;        // --second-run started the tool a second time
  int secondRunStatus = -1;      // its exit status, 128 + the signal that ended it
  int64_t secondRunMs = 0;       // from its start to its end
  std::string secondRunErr;      // its standard error
  bool compared = false;         // --expect-bin was given
  int64_t firstDifference = -1;  // first flash address that differs, -1 when none
};

// The outcome's lines, then the chip's record as formatReport gives it.
std::string formatSandboxReport(const SandboxOutcome& outcome, const Record& record);
// "sandbox: uartflash exited 0 after 12.3 s; chip saw ...; flash matches image\n".
std::string formatSandboxSummary(const SandboxOutcome& outcome, const Record& record);
// The first index at which the two differ (the shorter length if one is a
// prefix of the other), -1 when they are equal.
int64_t firstDifference(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace sim
