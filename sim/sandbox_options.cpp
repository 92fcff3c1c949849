/*
 * Reads the sandbox's command line from left to right. Its own options are handled here and others
 * go to parseSimOption; the first argument that is no option, or the one after "--", becomes the
 * HEX file, and the rest is kept for the tool. The WHEN part of --signal and --second-run shares
 * one parser, and signalDue tests a parsed rule against the chip's record. Options taken before a
 * failure stay set, so a false result doesn't mean that the options are unchanged.
 */
#include "sim/sandbox_options.h"

#include <signal.h>

#include <array>
#include <charconv>

namespace sim {
namespace {

struct GpioStateName {
  GpioState state;
  const char* name;
};

constexpr std::array<GpioStateName, 3> kGpioStateNames{{
    {GpioState::Exported, "exported"},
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

bool parseCount(std::string_view text, int& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be digits: "3x" stops before the end and fails, and "0" or "-1" parses but
  // falls below the minimum of 1.
  return !text.empty() && ec == std::errc() && ptr == end && value >= 1;
}

// A count of milliseconds, or a GPIO number.
bool parseMs(std::string_view text, uint32_t& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Zero is allowed here, unlike in parseCount. The type is unsigned, so from_chars takes no minus
  // sign, and a number too large for 32 bits fails.
  return !text.empty() && ec == std::errc() && ptr == end;
}

bool parseSignalName(std::string_view text, int& signal) {
  // The prefix is optional, so "SIGTERM" and "TERM" name the same signal. Case matters.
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

// Writes into the rule as it goes, so a failure can leave it half filled; both callers therefore
// pass a local rule and copy it out only on success.
bool parseWhen(std::string_view when, SignalRule& rule) {
  if (when.starts_with("ms=")) {
    rule.when = SignalWhen::AfterMs;
    return parseMs(when.substr(3), rule.ms);
  }
  if (when.starts_with("reset=")) {
    rule.when = SignalWhen::Reset;
    return parseCount(when.substr(6), rule.count);
  }
  if (when.starts_with("frame=")) {
    rule.when = SignalWhen::Frame;
    const std::string_view frameRule = when.substr(6);
    // Splits at the last colon, so that the count is whatever follows it: "frame=CMD:3" gives the
    // command CMD and the count 3.
    const size_t colon = frameRule.rfind(':');
    return colon != std::string_view::npos &&
           parseCommandCode(frameRule.substr(0, colon), rule.command) &&
           parseCount(frameRule.substr(colon + 1), rule.count);
  }
  return false;
}

// The options of the sandbox itself (those of takesValue), all with a value.
bool parseOwnOption(std::string_view name, std::string_view value, SandboxOptions& options,
                    std::string& error) {
  const std::string option = "--" + std::string(name);
  if (name == "gpio") {
    for (const GpioStateName& g : kGpioStateNames) {
      if (value == g.name) {
        options.gpio = g.state;
        return true;
      }
    }
    error = option + ": expected exported, unexported or no-export, not " + std::string(value);
    return false;
  }
  if (name == "gpio-line") {
    if (!parseMs(value, options.gpioLine)) {
      error = option + ": expected a GPIO number, not " + std::string(value);
      return false;
    }
    return true;
  }
  if (name == "signal") {
    SignalRule rule;
    if (!parseSignalRule(value, rule, error))
      return false;
    options.signals.push_back(rule);
    return true;
  }
  if (name == "second-run") {
    SignalRule rule;
    if (!parseEventRule(value, rule, error))
      return false;
    // The list holds at most one rule. The new one is parsed first, so a malformed repeat is
    // reported as malformed and not as a repeat.
    if (!options.secondRuns.empty()) {
      error = option + " may be given once";
      return false;
    }
    options.secondRuns.push_back(rule);
    return true;
  }
  // The names left at this point all take a path, and expect-bin is the fallback. A name added to
  // takesValue without a branch of its own above would land in expectBin.
  std::string* path = &options.expectBin;
  if (name == "tty-link")
    path = &options.sim.link;
  else if (name == "tool")
    path = &options.tool;
  if (value.empty()) {
    error = option + " needs a path";
    return false;
  }
  *path = value;
  return true;
}

bool takesValue(std::string_view name) {
  return name == "gpio" || name == "gpio-line" || name == "signal" || name == "second-run" ||
         name == "tty-link" || name == "tool" || name == "expect-bin";
}

}  // namespace

bool parseSignalRule(std::string_view text, SignalRule& rule, std::string& error) {
  // The first colon ends the signal name; later ones belong to the WHEN part. "TERM:frame=CMD:3"
  // splits into "TERM" and "frame=CMD:3".
  const size_t colon = text.find(':');
  SignalRule parsed;
  parsed.text = text;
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

// Tells whether a count has been reached, not whether it was just reached: with count 2 the rule
// is due at 2 and still at 3, so the caller must remember what it has already acted on. An ms rule
// is never due here, because the record says nothing about its time.
bool signalDue(const SignalRule& rule, const Record& record) {
  switch (rule.when) {
    case SignalWhen::Frame:
      return record.framesByCommand[rule.command] >= rule.count;
    case SignalWhen::Reset:
      return record.resets >= rule.count;
    case SignalWhen::AfterMs:
      break;
  }
  return false;
}

bool parseSandboxOptions(std::span<const std::string> args, SandboxOptions& options,
                         std::string& error) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (!arg.starts_with("--"))
      break;
    arg.remove_prefix(2);
    const size_t equals = arg.find('=');
    // Without an equals sign `equals` is npos, and the name is the whole argument.
    const std::string_view name = arg.substr(0, equals);
    if (name == "reset-fifo" || name == "link") {
      error = "--" + std::string(name) + " is the sandbox's own business (see --tty-link)";
      return false;
    }
    const bool inlineValue = equals != std::string_view::npos;
    const bool hasNext = i + 1 < args.size();
    // The next argument is only a candidate value here; it is skipped further down if an option
    // really took it.
    std::string_view value = inlineValue ? arg.substr(equals + 1)
                             : hasNext   ? std::string_view(args[i + 1])
                                         : std::string_view();
    if (takesValue(name)) {
      if (!inlineValue && !hasNext) {
        error = "--" + std::string(name) + " needs a value";
        return false;
      }
      if (!parseOwnOption(name, value, options, error))
        return false;
      // Steps over a value given as its own argument: "--tool PATH" uses two, "--tool=PATH" one.
      if (!inlineValue)
        ++i;
      continue;
    }
    // parseSimOption tells through this flag whether it took the value, since only it knows which
    // of its options have one. An inline value that it left unused is an error, while a separate
    // one is simply the next argument.
    bool usedValue = false;
    if (!parseSimOption(name, value, inlineValue || hasNext, options.sim, usedValue, error))
      return false;
    if (inlineValue && !usedValue) {
      error = "--" + std::string(name) + " takes no value";
      return false;
    }
    if (usedValue && !inlineValue)
      ++i;
  }
  // Help is settled before the HEX file is required, so that asking for it alone succeeds.
  if (options.sim.help) {
    options.help = true;
    return true;
  }
  if (i >= args.size()) {
    error = "no HEXFILE for the tool";
    return false;
  }
  options.hexFile = args[i];
  // Everything after the HEX file goes to the tool as it stands, even what looks like a sandbox
  // option.
  options.toolArgs.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  return true;
}

const char* gpioStateName(GpioState state) {
  for (const GpioStateName& g : kGpioStateNames)
    if (g.state == state)
      return g.name;
  return "?";
}

std::string sandboxUsage(std::string_view program) {
  return "Usage: " + std::string(program) +
         " [--gpio=exported|unexported|no-export] [--gpio-line N] [--tty-link PATH]"
         " [CHIP OPTIONS]"
         " [--dump-flash FILE] [--dump-frames FILE] [--report FILE] [--expect-bin FILE]"
         " [--signal SIG:WHEN]... [--second-run WHEN]"
         " [--tool PATH] -- HEXFILE [EXTRA TOOL ARGS]\n"
         "  Runs uartflash HEXFILE <tty> against the simulated chip, with GPIO N (default\n"
         "  22) in a private sysfs tree (default --gpio=unexported); exits with the tool's\n"
         "  status, 77 when no mount namespace can be had.\n"
         "  CHIP OPTIONS: as uartflash-sim takes them: --erase-busy-us N, --program-busy-us N,\n"
         "  --crc-busy-us N, --silent-enables N, --crc-failures N, --garbage-after-reset HEX,\n"
         "  --fault CMD:KIND:FIRST[:COUNT[:LATEMS]], --wire-model\n"
         "  SIG: SIGINT, SIGTERM, SIGQUIT or SIGHUP; WHEN: ms=N after the start, frame=CMD:K at\n"
         "  the K-th frame of command CMD (a name or hex code), reset=K at the K-th reset\n"
         "  --second-run WHEN: starts the tool a second time on the same tty then; its exit\n"
         "  status, time and output go into the report\n"
         "  TOOL: --tool, else $UARTFLASH, else uartflash next to this program\n";
}

}  // namespace sim
