#pragma once

#include <string>

#include "console/progress_renderer.h"
#include "gpio/reset_line.h"

enum class CommandAction {
  Flash,        // hexFile and ttyPath are set
  Check,        // --check: hexFile is set; no tty, no reset line
  ReadChip,     // --read-nvr, --read-lock-bits: ttyPath is set; no HEX file
  Verify,       // --verify: ttyPath is set; the chip's CRC check, nothing written
  ShowUsage,    // fewer than two paths: the short usage text, exit 1
  ShowHelp,     // -h, --help: exit 0
  ShowVersion,  // -V, --version: exit 0
  Reject,       // `error` says why: exit 1, nothing opened
};

struct CommandLine {
  CommandAction action = CommandAction::ShowUsage;
  const char* hexFile = nullptr;  // point into argv
  const char* ttyPath = nullptr;
  ResetLineChoice resetLine;        // sysfs GPIO 22 unless an option chose another
  const char* saveImage = nullptr;  // --save-image FILE (Flash, Check)
  const char* baseFile = nullptr;   // --base FILE: what the chip holds (Flash, Check)
  bool readNVR = false;             // ReadChip: at least one of the two is set
  bool readLockBits = false;
  ProgressStyle progress = ProgressStyle::Live;  // --progress
  bool keepPortLatency = false;      // --keep-port-latency: the port's settings left alone
  bool restart = false;              // --restart: one more reset pulse at the end
  const char* resultFile = nullptr;  // --result FILE: the run's outcome as JSON
  std::string error;                 // Reject: one line, no newline
};

// `uartflash [options] hexFile /dev/ttyPath`, GNU style: options anywhere,
// "--" ends them; a word after the two paths is refused.
CommandLine parseCommandLine(int argc, char* const* argv);

// The --result file that a refused command line names anywhere, read past
// any error, with its first word: the HEX file that the result must not
// replace. Both null when not given, or when --save-image names the same
// file (an earlier image may stand there).
struct RequestedResult {
  const char* resultFile = nullptr;
  const char* hexFile = nullptr;
};
RequestedResult requestedResult(int argc, char* const* argv);

// "Usage PROGRAM hexFile /dev/ttyPath\n", as printed for a missing path.
std::string usageText(const char* program);
// The usage line with [options], then every option; for --help.
std::string helpText(const char* program);
// "uartflash VERSION\n".
std::string versionText();
// The line that rejects a command line, then the usage line; for stderr.
std::string rejectionText(const char* program, const std::string& error);
