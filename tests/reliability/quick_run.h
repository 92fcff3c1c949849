#pragma once

// A reliability run: the real tool in uartflash-sandbox against a simulated
// chip that keeps each erase and program brief, in a scratch directory of
// its own, with a hard limit.

#include <cstdint>
#include <string>
#include <vector>

#include "support/sandbox_runner.h"
#include "support/temp_dir.h"

namespace reliability {

using testing_support::kNoNamespaceStatus;
using testing_support::SandboxRun;

// Each run and each set of test firmware gets a scratch directory of its own.
inline constexpr const char* kScratchPrefix = "uartflash-rel";

// The simulated chip of every reliability run: erases and programs keep it
// busy briefly, so that each is polled, and its CRC check finishes at once
// (a busy CRC check costs the tool a second a poll).
std::vector<std::string> quickChipOptions();

// `uartflash-sandbox --report DIR/report --tool UARTFLASH OPTIONS -- HEXFILE
// TOOLARGS`.
SandboxRun runSandbox(const testing_support::TempDir& dir, const std::vector<std::string>& options,
                      const std::string& hexFile, int64_t hardLimitMs,
                      const std::vector<std::string>& toolArgs = {});

// The text of the status line as last drawn: after the last carriage return,
// without the padding blanks and the closing newline.
std::string lastStatusText(const std::string& out);

// Whether the last status text tells a finished flash: "Done", or over a
// base "Done (sectors 0-4, 6-62 left as they were)".
bool endsInDone(const std::string& status);

// What every verdict checks first: why the run tells nothing about the tool
// (killed at `hardLimitMs`, no mount namespace), or empty.
std::string runNotJudged(const SandboxRun& run, int64_t hardLimitMs);
// How the run left the board other than it found it (the tty still held, the
// GPIO line left exported, the chip held in reset), or empty.
std::string boardLeftChanged(const SandboxRun& run);

}  // namespace reliability
