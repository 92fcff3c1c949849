/*
 * Turns the sandbox's command line into a SandboxOptions and answers small questions about the
 * result. parseSandboxOptions scans the arguments against a table merged from the sandbox's own
 * options and the chip's; each match goes to takeOwnOption, which stores the sandbox's own and
 * hands the rest to takeSimOption. Event rules share one parser, parseWhen, and signalDue later
 * compares a parsed rule with the counters of a Record. What must follow the options, a HEXFILE or
 * a command, is checked only after the scan, because it depends on which options were seen.
 */
#include "sim/sandbox/sandbox_options.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "sim/chip/long_options.h"
#include "sim/sandbox/tty_flags.h"

namespace sim {
namespace {

// Passed to takeText by the four options that name a path, so that they share one wording.
constexpr const char* kPath = "a path";

// An option value's name.
template <typename T>
struct Named {
  T value;
  const char* name;
};

// The match is exact and case-sensitive. `value` is written only on a match, so a caller can pass
// an option field directly and keep its default when the text is unknown.
template <typename T, size_t N>
bool findNamed(const std::array<Named<T>, N>& names, std::string_view name, T& value) {
  for (const Named<T>& n : names) {
    if (name == n.name) {
      value = n.value;
      return true;
    }
  }
  return false;
}

// Read in both directions: findNamed goes from text to state, gpioStateName from state to text. A
// new state needs an entry here, and also a mention in the --gpio error message and in the usage
// text, which spell the names out by hand.
constexpr std::array<Named<GpioState>, 5> kGpioStateNames{{
    {GpioState::Exported, "exported"},
    {GpioState::ExportedHigh, "exported-high"},
    {GpioState::ExportedIn, "exported-in"},
    {GpioState::Unexported, "unexported"},
    {GpioState::NoExport, "no-export"},
}};

struct SignalName {
  int signal;
  const char* name;
};

// The tool's cancellation signals, and the hang-up it must ignore.
constexpr std::array<SignalName, 4> kSignalNames{
    {{SIGINT, "INT"}, {SIGTERM, "TERM"}, {SIGQUIT, "QUIT"}, {SIGHUP, "HUP"}}};

// The floor of 1 matters to signalDue, which tests with >=: a count of 0 would be due before the
// first frame or reset.
bool parseCount(std::string_view text, int& value) {
  return parseNumber(text, value) && value >= 1;
}

// The "SIG" prefix is optional, so "SIGINT" and "INT" both give SIGINT. Lower case and signal
// numbers match nothing in the table.
bool parseSignalName(std::string_view text, int& signal) {
  if (text.starts_with("SIG"))
    text.remove_prefix(3);
  for (const SignalName& s : kSignalNames) {
    if (text == s.name) {
      signal = s.signal;
      return true;
    }
  }
  return false;
}

// Fills only the event part of `rule`. It sets `when` before the number is parsed, so a false
// return can leave the rule half written; callers therefore pass a scratch rule and copy it on
// success.
bool parseWhen(std::string_view when, SignalRule& rule) {
  if (when.starts_with("ms=")) {
    rule.when = SignalWhen::AfterMs;
    return parseNumber(when.substr(3), rule.ms);
  }
  if (when.starts_with("reset=")) {
    rule.when = SignalWhen::Reset;
    return parseCount(when.substr(6), rule.count);
  }
  if (when.starts_with("frame=")) {
    rule.when = SignalWhen::Frame;
    const std::string_view frameRule = when.substr(6);
    // The count follows the last colon: "frame=erase:3" leaves "erase:3", split at index 5 into
    // command "erase" and count 3. Without a colon the test below stops before either substr uses
    // the position.
    const size_t colon = frameRule.rfind(':');
    return colon != std::string_view::npos &&
           parseCommandCode(frameRule.substr(0, colon), rule.command) &&
           parseCount(frameRule.substr(colon + 1), rule.count);
  }
  return false;
}

// These values share the `val` field with the chip's options, and the switch in takeOwnOption sees
// both kinds. They start at kFirstOwnOptionCode and must stay distinct from the chip's codes, or a
// chip option would land in one of the sandbox's cases.
enum OwnOptionCode : int {
  GpioOption = kFirstOwnOptionCode,
  GpioLineOption,
  SignalOption,
  SecondRunOption,
  TtyLinkOption,
  ToolOption,
  ExpectBinOption,
  ValueFileOption,
  TtyExclusiveOption,
  TtyHolderOption,
  KernelConsoleOption,
  TtyFlagsOption,
  InitialFlashOption,
  CommandOption,
  // Shared by --link and --reset-fifo, which are listed among the own options only to be refused.
  NotOursOption,
  StaleExclusiveOption,
  LateReaderOption,
};

// TtyHolder::None has no name here: it is the default, reached by leaving --tty-holder out.
constexpr std::array<Named<TtyHolder>, 2> kTtyHolderNames{{
    {TtyHolder::Open, "open"},
    {TtyHolder::Reader, "reader"},
}};

constexpr std::array<Named<ValueFile>, 3> kValueFileNames{{
    {ValueFile::Fifo, "fifo"},
    {ValueFile::Full, "full"},
    {ValueFile::Directory, "directory"},
}};

// The sandbox's own options, then the chip's but those it sets itself.
constexpr std::array<option, 18> kOwnOptions{{
    {"gpio", required_argument, nullptr, GpioOption},
    {"gpio-line", required_argument, nullptr, GpioLineOption},
    {"signal", required_argument, nullptr, SignalOption},
    {"second-run", required_argument, nullptr, SecondRunOption},
    {"tty-link", required_argument, nullptr, TtyLinkOption},
    {"tool", required_argument, nullptr, ToolOption},
    {"expect-bin", required_argument, nullptr, ExpectBinOption},
    {"value-file", required_argument, nullptr, ValueFileOption},
    {"tty-exclusive", no_argument, nullptr, TtyExclusiveOption},
    {"tty-holder", required_argument, nullptr, TtyHolderOption},
    {"kernel-console", no_argument, nullptr, KernelConsoleOption},
    {"tty-flags", required_argument, nullptr, TtyFlagsOption},
    {"initial-flash", required_argument, nullptr, InitialFlashOption},
    {"command", no_argument, nullptr, CommandOption},
    {"link", optional_argument, nullptr, NotOursOption},
    {"reset-fifo", optional_argument, nullptr, NotOursOption},
    {"stale-exclusive", no_argument, nullptr, StaleExclusiveOption},
    {"late-reader", required_argument, nullptr, LateReaderOption},
}};

// An own option hides a chip option of the same name, so a name in kOwnOptions never reaches
// takeSimOption. That is how the refused entries, such as "link", take the place of the chip's.
std::vector<option> optionTable() {
  std::vector<option> table(kOwnOptions.begin(), kOwnOptions.end());
  for (const option& chip : simOptionTable()) {
    if (std::none_of(kOwnOptions.begin(), kOwnOptions.end(), [&chip](const option& own) {
          return std::string_view(own.name) == chip.name;
        }))
      table.push_back(chip);
  }
  return table;
}

// Stores one matched option, writing straight into `options`. Giving a single-valued option again
// replaces the earlier value, --signal adds a rule each time, and --second-run and --late-reader
// refuse a second use.
bool takeOwnOption(const option& matched, const char* given, SandboxOptions& options,
                   std::string& error) {
  const std::string name = std::string("--") + matched.name;
  // `given` may be null, as for an option without a value, and a string_view must not be built
  // from a null pointer.
  const std::string_view value = given != nullptr ? given : "";
  switch (matched.val) {
    case GpioOption:
      if (findNamed(kGpioStateNames, value, options.gpio))
        return true;
      error = name +
              ": expected exported, exported-high, exported-in, unexported or no-export, not " +
              std::string(value);
      return false;
    case ValueFileOption:
      if (findNamed(kValueFileNames, value, options.value))
        return true;
      error = name + ": expected fifo, full or directory, not " + std::string(value);
      return false;
    case TtyExclusiveOption:
      options.ttyExclusive = true;
      return true;
    case StaleExclusiveOption:
      options.staleExclusive = true;
      return true;
    case LateReaderOption: {
      SignalRule rule;
      if (!parseEventRule(value, rule, error))
        return false;
      if (!options.lateReaders.empty()) {
        error = name + " may be given once";
        return false;
      }
      // Both this rule and a --second-run rule carry signal 0, so this flag is what tells them
      // apart.
      rule.reader = true;
      options.lateReaders.push_back(rule);
      return true;
    }
    case TtyHolderOption:
      if (findNamed(kTtyHolderNames, value, options.ttyHolder))
        return true;
      error = name + ": expected open or reader, not " + std::string(value);
      return false;
    case KernelConsoleOption:
      options.kernelConsole = true;
      return true;
    case TtyFlagsOption: {
      // The parsed flags are thrown away: parsing here only rejects a bad list early, while the
      // text itself is what gets stored.
      termios set{};
      if (parseTtyFlags(value, set)) {
        options.ttyFlags = value;
        return true;
      }
      error = name + ": expected a list of cstopb, crtscts and ixoff, not " + std::string(value);
      return false;
    }
    case GpioLineOption:
      if (parseNumber(value, options.gpioLine))
        return true;
      error = name + ": expected a GPIO number, not " + std::string(value);
      return false;
    case SignalOption: {
      SignalRule rule;
      if (!parseSignalRule(value, rule, error))
        return false;
      options.signals.push_back(rule);
      return true;
    }
    case SecondRunOption: {
      SignalRule rule;
      if (!parseEventRule(value, rule, error))
        return false;
      if (!options.secondRuns.empty()) {
        error = name + " may be given once";
        return false;
      }
      options.secondRuns.push_back(rule);
      return true;
    }
    case TtyLinkOption:
      return takeText(name, value, kPath, options.sim.link, error);
    case ToolOption:
      return takeText(name, value, kPath, options.tool, error);
    case ExpectBinOption:
      return takeText(name, value, kPath, options.expectBin, error);
    case InitialFlashOption:
      return takeText(name, value, kPath, options.initialFlash, error);
    case CommandOption:
      // A placeholder until the words after "--" are known.
      options.command = {""};
      return true;
    case NotOursOption:
      error = name + " is the sandbox's own business (see --tty-link)";
      return false;
  }
  // Each case above returns, so only codes that are not the sandbox's own get here.
  return takeSimOption(matched, given, options.sim, error);
}

}  // namespace

// Splits at the first colon, since a frame rule has another one: "SIGINT:frame=erase:3" gives
// "SIGINT" and "frame=erase:3". `rule` changes only on success.
bool parseSignalRule(std::string_view text, SignalRule& rule, std::string& error) {
  const size_t colon = text.find(':');
  SignalRule parsed;
  parsed.text = text;
  // The npos test has to come first: npos + 1 wraps to 0, and parseWhen would then be given the
  // whole text.
  if (colon == std::string_view::npos || !parseSignalName(text.substr(0, colon), parsed.signal) ||
      !parseWhen(text.substr(colon + 1), parsed)) {
    error = "--signal " + std::string(text) +
            ": expected SIGINT, SIGTERM, SIGQUIT or SIGHUP, a colon, then ms=N, frame=CMD:K or "
            "reset=K";
    return false;
  }
  rule = parsed;
  return true;
}

// Leaves `signal` at 0, which marks a rule that sends nothing to the tool. As in parseSignalRule,
// `rule` is untouched on failure.
bool parseEventRule(std::string_view text, SignalRule& rule, std::string& error) {
  SignalRule parsed;
  parsed.text = text;
  if (!parseWhen(text, parsed)) {
    error = "--second-run " + std::string(text) + ": expected ms=N, frame=CMD:K or reset=K";
    return false;
  }
  rule = parsed;
  return true;
}

// Compares with >= so that a caller that looks only now and then cannot miss the event: with count
// 3, a record that went from 2 to 5 is still due. The answer stays true afterwards, so the caller
// must remember which rules it has already acted on.
bool signalDue(const SignalRule& rule, const Record& record) {
  switch (rule.when) {
    case SignalWhen::Frame:
      return record.framesByCommand[rule.command] >= rule.count;
    case SignalWhen::Reset:
      return record.resets >= rule.count;
    // The record is not consulted for time, so an ms rule is never due here; the caller has to
    // time it from `ms`.
    case SignalWhen::AfterMs:
      break;
  }
  return false;
}

// Options are stored as they are scanned, so after a false return `options` may be partly filled
// and should not be used.
bool parseSandboxOptions(std::span<const std::string> args, SandboxOptions& options,
                         std::string& error) {
  const auto take = [&options](const option& matched, const char* value, std::string& why) {
    return takeOwnOption(matched, value, options, why);
  };
  size_t rest = 0;
  if (!scanLongOptions(args, optionTable(), take, rest, error))
    return false;
  // Skips one separator only; a second "--" would be taken as the HEXFILE or the program.
  if (rest < args.size() && args[rest] == "--")
    ++rest;
  // Tested before the checks for a HEXFILE or command, so that help can be asked for on its own.
  if (options.sim.help) {
    options.help = true;
    return true;
  }
  // Not empty means --command was given, through the placeholder, which the real words replace
  // here. hexFile and toolArgs stay empty in this mode.
  if (!options.command.empty()) {
    if (rest >= args.size() || options.sim.link.empty()) {
      error = "--command needs --tty-link and a command after \"--\"";
      return false;
    }
    options.command.assign(args.begin() + static_cast<std::ptrdiff_t>(rest), args.end());
    return true;
  }
  if (rest >= args.size()) {
    error = "no HEXFILE for the tool";
    return false;
  }
  options.hexFile = args[rest];
  // With rest at 2 in {"--gpio=exported", "--", "a.hex", "-v"}, hexFile is "a.hex" and toolArgs is
  // {"-v"}. When nothing follows the HEXFILE the range is empty.
  options.toolArgs.assign(args.begin() + static_cast<std::ptrdiff_t>(rest) + 1, args.end());
  return true;
}

const char* gpioStateName(GpioState state) {
  for (const Named<GpioState>& g : kGpioStateNames)
    if (g.value == state)
      return g.name;
  return "?";
}

// Gives 0 also for an input line and for states with no exported line, so a 0 alone does not prove
// that an output stands low.
int foundLevel(GpioState state) {
  return state == GpioState::ExportedHigh ? 1 : 0;
}

bool isPreExported(GpioState state) {
  return state == GpioState::Exported || state == GpioState::ExportedHigh ||
         state == GpioState::ExportedIn;
}

// The numbers and value names are plain text: changing kDefaultGpioLine or a name table does not
// change what is printed here.
std::string sandboxUsage(std::string_view program) {
  return "Usage: " + std::string(program) +
         " [--gpio=exported|exported-high|exported-in|unexported|no-export] [--gpio-line N]"
         " [--value-file=fifo|full|directory] [--tty-link PATH] [--tty-exclusive]"
         " [--tty-holder=open|reader] [--kernel-console]"
         " [--tty-flags=cstopb,crtscts,ixoff]"
         " [CHIP OPTIONS]"
         " [--dump-flash FILE] [--dump-frames FILE] [--report FILE] [--expect-bin FILE]"
         " [--signal SIG:WHEN]... [--second-run WHEN] [--late-reader WHEN] [--stale-exclusive]"
         " [--initial-flash FILE] [--tool PATH] -- HEXFILE [EXTRA TOOL ARGS]\n"
         "       " +
         std::string(program) +
         " --tty-link PATH [OPTIONS] --command -- PROGRAM [ARGS]\n"
         "  Runs uartflash HEXFILE <tty> against the simulated chip, with GPIO N (default\n"
         "  22) in a private sysfs tree (default --gpio=unexported); exits with the tool's\n"
         "  status, 77 when no mount namespace can be had. A line exported before the tool\n"
         "  starts stands as an output at 0 (exported), at 1 (exported-high) or as an input.\n"
         "  --value-file: the line's value file fails the tool: full (writes fail) or\n"
         "  directory (it cannot be opened). --tty-exclusive: a child of the sandbox holds\n"
         "  the tty with TIOCEXCL while the tool runs; --tty-holder: a child keeps it open\n"
         "  (open) or reads it (reader), without a lock; otherwise nothing but the tool has\n"
         "  the tty open. --kernel-console: sysfs names the tty as the kernel's console.\n"
         "  --tty-flags: set on the tty before the tool starts\n"
         "  CHIP OPTIONS: as uartflash-sim takes them: --erase-busy-us N, --program-busy-us N,\n"
         "  --crc-busy-us N, --silent-enables N, --crc-failures N, --garbage-after-reset HEX,\n"
         "  --nvr HEX, --lock-bits HEX, --fault CMD:KIND:FIRST[:COUNT[:LATEMS]], --wire-model\n"
         "  SIG: SIGINT, SIGTERM, SIGQUIT or SIGHUP; WHEN: ms=N after the start, frame=CMD:K at\n"
         "  the K-th frame of command CMD (a name or hex code), reset=K at the K-th reset\n"
         "  --second-run WHEN: starts the tool a second time on the same tty then; its exit\n"
         "  status, time and output go into the report\n"
         "  --late-reader WHEN: a child opens the tty then and keeps reading it\n"
         "  --stale-exclusive: the tty is in exclusive mode with no process holding it\n"
         "  TOOL: --tool, else $UARTFLASH, else uartflash next to this program\n"
         "  --initial-flash FILE: the flash holds FILE's 131072 bytes at the start\n"
         "  --command: runs PROGRAM (a path) in place of the tool, the chip served on\n"
         "  --tty-link for as long as it runs, so that it can run the tool several times\n";
}

}  // namespace sim
