/*
 * Turns command-line arguments into a SimOptions, including the chip's busy times and its list of
 * faults. parseSimOptions walks the arguments and hands each name, with the value that may belong
 * to it, to the board options or to parseSimOption; usedValue comes back to say whether that value
 * was consumed. Parsing stops at the first failure with a message in `error`, and options before
 * it have already been stored, so the result is only meaningful when true is returned. Conflicts
 * between options are checked once, at the end.
 */
#include "sim/options.h"

#include <array>
#include <charconv>
#include <limits>

#include "sim/commands.h"
#include "sim/wire_model.h"

namespace sim {
namespace {

constexpr int kHexBase = 16;
constexpr int kDecimalBase = 10;

struct KindName {
  FaultKind kind;
  const char* name;
};

// Read in both directions, by parseFaultKind and faultKindName. The array size, the kind list in
// parseFault's message and the one in simUsage are kept by hand, so a new kind touches all of
// them.
constexpr std::array<KindName, 7> kKindNames{{
    {FaultKind::NoAnswer, "noanswer"},
    {FaultKind::Short, "short"},
    {FaultKind::Corrupt, "corrupt"},
    {FaultKind::Extra, "extra"},
    {FaultKind::Late, "late"},
    {FaultKind::StuckBusy, "stuckbusy"},
    {FaultKind::HangUp, "hangup"},
}};

// Succeeds only if the whole text is a number that fits T: from_chars skips no blanks, takes no
// leading plus sign and reports overflow, so 256 fails for a uint8_t. With trailing characters, as
// in "12x", the result is false but value has already become 12.
template <typename T>
bool parseNumber(std::string_view text, T& value, int base = kDecimalBase) {
  if (text.empty())
    return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  return ec == std::errc() && ptr == end;
}

// Keeps empty parts: "a::b" gives three parts and an empty text gives one. The parts are views
// into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos)
      return parts;
    text.remove_prefix(at + 1);
  }
}

bool numberOption(std::string_view name, std::string_view value, uint32_t& out,
                  std::string& error) {
  if (parseNumber(value, out))
    return true;
  error = "--" + std::string(name) + ": not a number of microseconds: " + std::string(value);
  return false;
}

bool countOption(std::string_view name, std::string_view value, int& out, std::string& error) {
  // A signed from_chars accepts "-1", so the sign needs its own test.
  if (parseNumber(value, out) && out >= 0)
    return true;
  error = "--" + std::string(name) + ": not a count: " + std::string(value);
  return false;
}

}  // namespace

// Names are tried before hex, so a name made of hex digits would win over the number. Without a
// prefix the text is still hex: "70" and "0x70" both give 112. A bare "0x" fails because nothing
// is left to parse, and "0x070" because it has three digits.
bool parseCommandCode(std::string_view text, uint8_t& code) {
  if (const CommandInfo* info = findCommandByName(text)) {
    code = info->code;
    return true;
  }
  if (text.starts_with("0x") || text.starts_with("0X"))
    text.remove_prefix(2);
  return text.size() <= 2 && parseNumber(text, code, kHexBase);
}

bool parseFaultKind(std::string_view text, FaultKind& kind) {
  for (const KindName& k : kKindNames) {
    if (text == k.name) {
      kind = k.kind;
      return true;
    }
  }
  return false;
}

const char* faultKindName(FaultKind kind) {
  for (const KindName& k : kKindNames)
    if (k.kind == kind)
      return k.name;
  return "?";
}

// For example, "erase:late:2:1:50" delays the answer to the second erase frame by 50 ms. Parts
// left out keep the defaults of Fault, a count of 1 and 600 ms. The work is done on a local copy,
// so `fault` is unchanged on failure.
bool parseFault(std::string_view text, Fault& fault, std::string& error) {
  const std::vector<std::string_view> parts = split(text, ':');
  const std::string quoted = "--fault " + std::string(text) + ": ";
  if (parts.size() < 3 || parts.size() > 5) {
    error = quoted + "expected CMD:KIND:FIRST[:COUNT[:LATEMS]]";
    return false;
  }
  Fault f;
  if (!parseCommandCode(parts[0], f.command)) {
    error = quoted + "unknown command " + std::string(parts[0]) + " (a hex code or a name)";
    return false;
  }
  if (!parseFaultKind(parts[1], f.kind)) {
    error = quoted + "unknown kind " + std::string(parts[1]) +
            " (noanswer, short, corrupt, extra, late, stuckbusy, hangup)";
    return false;
  }
  if (!parseNumber(parts[2], f.first) || f.first < 1) {
    error = quoted + "FIRST must be a frame number from 1 on";
    return false;
  }
  if (parts.size() > 3 && (!parseNumber(parts[3], f.count) || f.count < 0)) {
    error = quoted + "COUNT must be 0 (all) or more";
    return false;
  }
  // The limit is 4294967 ms: multiplied by 1000 it still fits a 32-bit count of microseconds, the
  // unit of Output::delayUs.
  if (parts.size() > 4 && (!parseNumber(parts[4], f.lateMs) ||
                           f.lateMs > std::numeric_limits<uint32_t>::max() / 1000)) {
    error = quoted + "LATEMS must be a number of milliseconds";
    return false;
  }
  fault = f;
  return true;
}

// Separators end a group of digits, and each group must hold whole bytes: "0aff:01" gives three
// bytes, while "a b" fails. Empty groups are allowed, so "0a, ff" works and an empty text gives no
// bytes. The caller's vector is replaced only on success.
bool parseHexBytes(std::string_view text, std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> parsed;
  std::string digits;
  auto flush = [&] {
    if (digits.size() % 2 != 0)
      return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
      uint8_t b = 0;
      if (!parseNumber(std::string_view(digits).substr(i, 2), b, kHexBase))
        return false;
      parsed.push_back(b);
    }
    digits.clear();
    return true;
  };
  for (char c : text) {
    if (c == ' ' || c == ',' || c == ':') {
      if (!flush())
        return false;
    } else {
      digits += c;
    }
  }
  // The last group has no separator behind it to flush it.
  if (!flush())
    return false;
  bytes = std::move(parsed);
  return true;
}

// hasValue says whether a value is available, not that it belongs to this option. Options without
// a value return before usedValue is set, so the caller can tell that the value was left alone.
bool parseSimOption(std::string_view name, std::string_view value, bool hasValue,
                    SimOptions& options, bool& usedValue, std::string& error) {
  usedValue = false;
  if (name == "help") {
    options.help = true;
    return true;
  }
  if (name == "wire-model") {
    options.chip.byteTimeNs = kUartByteNs;
    return true;
  }
  std::string* path = nullptr;
  if (name == "link")
    path = &options.link;
  else if (name == "reset-fifo")
    path = &options.resetFifo;
  else if (name == "dump-flash")
    path = &options.dumpFlash;
  else if (name == "report")
    path = &options.report;
  else if (name == "dump-frames")
    path = &options.dumpFrames;
  // Settled before the value is checked, so a misspelled option at the end of the line is reported
  // as unknown rather than as lacking a value. A new option with a value must be added here as
  // well as to the branches below.
  const bool known = path != nullptr || name == "erase-busy-us" || name == "program-busy-us" ||
                     name == "crc-busy-us" || name == "silent-enables" || name == "crc-failures" ||
                     name == "garbage-after-reset" || name == "fault";
  if (!known) {
    error = "unknown option --" + std::string(name);
    return false;
  }
  if (!hasValue) {
    error = "--" + std::string(name) + " needs a value";
    return false;
  }
  usedValue = true;
  ChipConfig& chip = options.chip;
  if (path != nullptr) {
    *path = value;
    if (path->empty()) {
      error = "--" + std::string(name) + " needs a path";
      return false;
    }
    return true;
  }
  if (name == "erase-busy-us")
    return numberOption(name, value, chip.eraseBusyUs, error);
  if (name == "program-busy-us")
    return numberOption(name, value, chip.programBusyUs, error);
  if (name == "crc-busy-us")
    return numberOption(name, value, chip.crcBusyUs, error);
  if (name == "silent-enables")
    return countOption(name, value, chip.silentEnables, error);
  if (name == "crc-failures")
    return countOption(name, value, chip.crcFailures, error);
  if (name == "garbage-after-reset") {
    if (parseHexBytes(value, chip.garbageAfterReset))
      return true;
    error = "--garbage-after-reset: not hex bytes: " + std::string(value);
    return false;
  }
  // Only "fault" is left by now; a name added to `known` without a branch above would be parsed as
  // a fault. Each --fault adds to the list, whereas repeating another option replaces its earlier
  // value.
  Fault fault;
  if (!parseFault(value, fault, error))
    return false;
  chip.faults.push_back(fault);
  return true;
}

namespace {

// A name added here needs its own branch in parseBoardOption, which treats whatever is not tty or
// gpio-summary as a GPIO number.
bool isBoardOption(std::string_view name) {
  return name == "tty" || name == "follow-gpio" || name == "gpio-summary";
}

// The options that only a chip on a board has: each takes a value.
bool parseBoardOption(std::string_view name, std::string_view value, bool hasValue,
                      SimOptions& options, std::string& error) {
  if (!hasValue || value.empty()) {
    error = "--" + std::string(name) + " needs a value";
    return false;
  }
  if (name == "tty") {
    options.tty = value;
    return true;
  }
  if (name == "gpio-summary") {
    options.gpioSummary = value;
    return true;
  }
  uint32_t number = 0;
  if (!parseNumber(value, number)) {
    error = "--follow-gpio: not a GPIO number: " + std::string(value);
    return false;
  }
  options.followGpio = number;
  return true;
}

// Options that each make sense alone but not together.
bool checkCombination(const SimOptions& options, std::string& error) {
  if (!options.tty.empty() && !options.link.empty()) {
    error = "--link names a pseudo-terminal; a --tty device has its own name";
    return false;
  }
  if (options.followGpio && !options.resetFifo.empty()) {
    error = "--follow-gpio and --reset-fifo: the reset line comes from one of them";
    return false;
  }
  return true;
}

bool parseAnyOption(std::string_view name, std::string_view value, bool hasValue,
                    SimOptions& options, bool& usedValue, std::string& error) {
  if (!isBoardOption(name))
    return parseSimOption(name, value, hasValue, options, usedValue, error);
  usedValue = true;
  return parseBoardOption(name, value, hasValue, options, error);
}

}  // namespace

bool parseSimOptions(std::span<const std::string> args, SimOptions& options, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--")) {
      error = "unexpected argument " + std::string(arg);
      return false;
    }
    arg.remove_prefix(2);
    // Only the first '=' separates, so a value may itself contain one.
    const size_t equals = arg.find('=');
    bool usedValue = false;
    if (equals != std::string_view::npos) {
      if (!parseAnyOption(arg.substr(0, equals), arg.substr(equals + 1), true, options, usedValue,
                          error))
        return false;
      if (!usedValue) {
        error = "--" + std::string(arg.substr(0, equals)) + " takes no value";
        return false;
      }
      continue;
    }
    const bool hasNext = i + 1 < args.size();
    // The next argument is offered as a value even if it starts with "--": "--link --report" takes
    // "--report" as the path. In "--help --link x" help leaves usedValue false, so --link is still
    // read as an option.
    if (!parseAnyOption(arg, hasNext ? std::string_view(args[i + 1]) : std::string_view(), hasNext,
                        options, usedValue, error))
      return false;
    if (usedValue)
      ++i;
  }
  // Checked after the loop so that the order of the options makes no difference.
  return checkCombination(options, error);
}

// The 86.8 us and the default of 600 are written out here and have to follow kUartByteNs and
// Fault::lateMs.
std::string simUsage(std::string_view program) {
  return "Usage: " + std::string(program) +
         " [--link PATH] [--reset-fifo PATH] [--erase-busy-us N] [--program-busy-us N]"
         " [--crc-busy-us N] [--silent-enables N] [--crc-failures N]"
         " [--garbage-after-reset HEXBYTES] [--fault CMD:KIND:FIRST[:COUNT[:LATEMS]]]..."
         " [--wire-model] [--dump-flash FILE] [--dump-frames FILE] [--report FILE]"
         " [--tty DEVICE] [--follow-gpio N] [--gpio-summary FILE]\n"
         "  CMD: a hex code or enable, state, erase, sram, continue, flash, crc, erasechip,"
         " readnvr, readlock, writenvr\n"
         "  KIND: noanswer, short, corrupt, extra, late, stuckbusy, hangup; COUNT 0 means every"
         " frame from FIRST on; LATEMS defaults to 600; hangup closes the chip's side of the line\n"
         "  --wire-model: every byte takes 86.8 us on the line (115200 baud 8N1) both ways\n"
         "  --dump-frames: every frame received, 4 raw bytes each, in order\n"
         "  --tty: serve this tty device (raw, 115200 baud) instead of a new pseudo-terminal\n"
         "  --follow-gpio: the reset line is GPIO N as the kernel's GPIO summary shows it"
         " (--gpio-summary, default /sys/kernel/debug/gpio), whoever holds it\n";
}

}  // namespace sim
