#pragma once

// The command line of uartflash-sandbox: its own options, the simulated
// chip's options as uartflash-sim takes them, then the tool's arguments.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/chip/chip_model.h"
#include "sim/chip/options.h"
#include "sim/sandbox/tty_holder.h"
#include "sim/transport/sysfs_gpio_tree.h"

namespace sim {

// What the sysfs GPIO tree holds when the tool starts (N: --gpio-line).
enum class GpioState {
  Exported,      // gpioN/ with direction "out\n" at level 0, export and unexport present
  ExportedHigh,  // ... direction "out\n" at level 1: someone holds the chip in reset
  ExportedIn,    // ... direction "in\n"
  Unexported,    // export and unexport present; gpioN/ appears on export
  NoExport,      // an empty tree: no line, no export file
};

// The sysfs number of the line wired to the chip's reset, unless --gpio-line says.
inline constexpr uint32_t kDefaultGpioLine = 22;

enum class SignalWhen { AfterMs, Frame, Reset };

// --signal SIG:WHEN: one signal to the tool when an event happens. The rule
// of --second-run WHEN has no signal (0): the event starts the second run.
struct SignalRule {
  int signal = 0;
  SignalWhen when = SignalWhen::AfterMs;
  uint32_t ms = 0;      // AfterMs: since the tool was started
  uint8_t command = 0;  // Frame: the command code
  int count = 1;        // Frame: the count-th frame of `command`; Reset: the count-th reset
  std::string text;     // as given, for messages
  bool reader = false;  // --late-reader WHEN: the event starts a reader on the tty
};

struct SandboxOptions {
  SimOptions sim;  // chip behaviour, --tty-link (as link), --dump-flash, --report
  GpioState gpio = GpioState::Unexported;
  uint32_t gpioLine = kDefaultGpioLine;
  ValueFile value = ValueFile::Fifo;  // --value-file
  bool ttyExclusive = false;          // --tty-exclusive: a child holds the tty with TIOCEXCL
  // --stale-exclusive: the tty is left in exclusive mode with nobody holding
  // it, as by a run killed by SIGKILL.
  bool staleExclusive = false;
  TtyHolder ttyHolder = TtyHolder::None;  // --tty-holder=open|reader: a child holds the tty
  bool kernelConsole = false;  // --kernel-console: sysfs names the tty as the kernel's console
  std::string ttyFlags;        // --tty-flags: set on the tty before the tool starts
  std::vector<SignalRule> signals;
  std::vector<SignalRule> secondRuns;   // at most one: --second-run WHEN
  std::vector<SignalRule> lateReaders;  // at most one: --late-reader WHEN
  std::string tool;                     // empty: $UARTFLASH, else uartflash next to the sandbox
  std::string expectBin;                // raw image the flash must equal at the end
  std::string initialFlash;             // raw image the flash holds at the start
  // --command: the words after "--" are run in place of the tool, with the
  // chip served on the --tty-link for as long as they run (several runs of
  // the tool, by a program that calls it).
  std::vector<std::string> command;
  std::string hexFile;
  std::vector<std::string> toolArgs;  // after the tty
  bool help = false;
};

// The arguments after the program name. Options come first; "--" or the
// first argument that is no option starts the tool's arguments, HEXFILE
// first. On failure returns false with one line (no newline) in `error`.
bool parseSandboxOptions(std::span<const std::string> args, SandboxOptions& options,
                         std::string& error);
// SIG:WHEN, such as "SIGINT:frame=erase:3", "TERM:ms=500", "SIGQUIT:reset=2".
bool parseSignalRule(std::string_view text, SignalRule& rule, std::string& error);
// WHEN alone, for --second-run: "frame=erase:3", "ms=500", "reset=2".
bool parseEventRule(std::string_view text, SignalRule& rule, std::string& error);
// Whether the event of a Frame or Reset rule has happened in `record`.
bool signalDue(const SignalRule& rule, const Record& record);

const char* gpioStateName(GpioState state);
// The level a pre-exported output line stands at: 1 for ExportedHigh, else 0.
int foundLevel(GpioState state);
bool isPreExported(GpioState state);
std::string sandboxUsage(std::string_view program);

}  // namespace sim
