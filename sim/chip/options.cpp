/*
 * Turns the words after the program name into a SimOptions and holds the parsers for the values
 * they carry. parseSimOptions hands the words and kOptions to scanLongOptions, which calls back
 * takeSimOption for each matched option; that switches on the option's code and lets a helper
 * store the value or put one line into `error`. The first failure ends the scan, and only a
 * complete scan reaches checkCombination. A caller that feeds takeSimOption itself, with the
 * entries of simOptionTable, gets no such check.
 */
#include "sim/chip/options.h"

#include <array>
#include <limits>

#include "sim/chip/commands.h"
#include "sim/chip/long_options.h"
#include "sim/chip/wire_model.h"

namespace sim {
namespace {

constexpr int kHexBase = 16;
constexpr const char* kPath = "a path";
constexpr const char* kValue = "a value";

struct KindName {
  FaultKind kind;
  const char* name;
};

// Read in both directions, by parseFaultKind and faultKindName. The error text in parseFault and
// the usage text list the same names by hand, so a new kind has to be added there too.
constexpr std::array<KindName, 7> kKindNames{{
    {FaultKind::NoAnswer, "noanswer"},
    {FaultKind::Short, "short"},
    {FaultKind::Corrupt, "corrupt"},
    {FaultKind::Extra, "extra"},
    {FaultKind::Late, "late"},
    {FaultKind::StuckBusy, "stuckbusy"},
    {FaultKind::HangUp, "hangup"},
}};

// Keeps empty parts: "a::b" gives "a", "" and "b", and an empty text gives one empty part. The
// parts are views into `text` and last only as long as its characters do.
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

// The uint32_t target makes parseNumber refuse a minus sign and anything above 4294967295.
bool numberOption(const std::string& option, std::string_view value, uint32_t& out,
                  std::string& error) {
  if (parseNumber(value, out))
    return true;
  error = option + ": not a number of microseconds: " + std::string(value);
  return false;
}

bool countOption(const std::string& option, std::string_view value, int& out, std::string& error) {
  // An int lets parseNumber accept "-1", so the sign needs a test of its own.
  if (parseNumber(value, out) && out >= 0)
    return true;
  error = option + ": not a count: " + std::string(value);
  return false;
}

// Hex bytes that preset a memory of `size` bytes from its start.
bool presetOption(const std::string& option, std::string_view value, size_t size,
                  std::vector<uint8_t>& out, std::string& error) {
  // The length is tested after parsing, so a list that is too long has already replaced `out` when
  // this returns false.
  if (parseHexBytes(value, out) && out.size() <= size)
    return true;
  error = option + ": not up to " + std::to_string(size) + " hex bytes: " + std::string(value);
  return false;
}

}  // namespace

// A command name wins over a reading as hex. After the optional prefix one or two digits may be
// left: "0x0B" leaves "0B" and gives 11, while "00b" is refused for its length although its value
// would fit.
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

// A kind without an entry in kKindNames gives "?", not nullptr, so the result can go straight into
// a text.
const char* faultKindName(FaultKind kind) {
  for (const KindName& k : kKindNames)
    if (k.kind == kind)
      return k.name;
  return "?";
}

// Fills a local Fault, so `fault` keeps its old value on failure, and a COUNT or LATEMS left out
// keeps what Fault starts with. "erase:late:3:1:700" splits into five parts and goes through every
// check; "erase:late:3" has three and skips the last two. A trailing colon counts as a part:
// "erase:late:3:" fails on its empty COUNT.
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
  // The limit is 4294967 ms: a thousand times that, in microseconds, still fits in 32 bits, while
  // 4294968 ms would not.
  if (parts.size() > 4 && (!parseNumber(parts[4], f.lateMs) ||
                           f.lateMs > std::numeric_limits<uint32_t>::max() / 1000)) {
    error = quoted + "LATEMS must be a number of milliseconds";
    return false;
  }
  fault = f;
  return true;
}

// Gathers digits into a group and converts it pair by pair at each separator and at the end. Each
// group needs an even length: "00ff 5a" gives 00, ff and 5a, but "0 0ff" fails on its first group.
// Repeated separators only flush empty groups, and an empty text succeeds with no bytes. `bytes`
// changes on success alone.
bool parseHexBytes(std::string_view text, std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> parsed;
  std::string digits;
  auto flush = [&] {
    if (digits.size() % 2 != 0)
      return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
      uint8_t b = 0;
      // parseNumber must use up both characters, so a pair such as "5g" or "0x" fails here.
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
  if (!flush())
    return false;
  bytes = std::move(parsed);
  return true;
}

namespace {

// Starts above the character codes ':' and '?' that getopt_long returns for errors, and must stay
// below kFirstOwnOptionCode, where other programs begin.
enum OptionCode : int {
  HelpOption = 256,
  WireModelOption,
  LinkOption,
  ResetFifoOption,
  DumpFlashOption,
  DumpFramesOption,
  ReportOption,
  EraseBusyOption,
  ProgramBusyOption,
  CrcBusyOption,
  SilentEnablesOption,
  CrcFailuresOption,
  GarbageOption,
  NvrOption,
  LockBitsOption,
  FaultOption,
  TtyOption,
  FollowGpioOption,
  GpioSummaryOption,
  FlashStoreOption,
};

// The board's options come last: simOptionTable leaves them out.
constexpr size_t kBoardOptions = 4;
// Position decides what simOptionTable returns: the first 20 - 4 = 16 entries, "help" to "fault".
// A new option of the chip goes before "tty"; a new one of the board goes after it and raises
// kBoardOptions.
constexpr std::array<option, 20> kOptions{{
    {"help", no_argument, nullptr, HelpOption},
    {"wire-model", no_argument, nullptr, WireModelOption},
    {"link", required_argument, nullptr, LinkOption},
    {"reset-fifo", required_argument, nullptr, ResetFifoOption},
    {"dump-flash", required_argument, nullptr, DumpFlashOption},
    {"dump-frames", required_argument, nullptr, DumpFramesOption},
    {"report", required_argument, nullptr, ReportOption},
    {"erase-busy-us", required_argument, nullptr, EraseBusyOption},
    {"program-busy-us", required_argument, nullptr, ProgramBusyOption},
    {"crc-busy-us", required_argument, nullptr, CrcBusyOption},
    {"silent-enables", required_argument, nullptr, SilentEnablesOption},
    {"crc-failures", required_argument, nullptr, CrcFailuresOption},
    {"garbage-after-reset", required_argument, nullptr, GarbageOption},
    {"nvr", required_argument, nullptr, NvrOption},
    {"lock-bits", required_argument, nullptr, LockBitsOption},
    {"fault", required_argument, nullptr, FaultOption},
    {"tty", required_argument, nullptr, TtyOption},
    {"follow-gpio", required_argument, nullptr, FollowGpioOption},
    {"gpio-summary", required_argument, nullptr, GpioSummaryOption},
    {"flash-store", required_argument, nullptr, FlashStoreOption},
}};

// Options that each make sense alone but not together.
bool checkCombination(const SimOptions& options, std::string& error) {
  // An empty string stands for an option not given, which holds because takeText refuses empty
  // values.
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

}  // namespace

// `needs` completes the message: "--link" with "a path" gives "--link needs a path". `out` is left
// alone on failure.
bool takeText(const std::string& option, std::string_view value, const char* needs,
              std::string& out, std::string& error) {
  if (value.empty()) {
    error = option + " needs " + needs;
    return false;
  }
  out = value;
  return true;
}

// A repeated option replaces its earlier value, except --fault, which adds to a list.
bool takeSimOption(const option& matched, const char* given, SimOptions& options,
                   std::string& error) {
  const std::string name = std::string("--") + matched.name;
  // A string_view must not be built from nullptr, which is what an option without a value brings.
  const std::string_view value = given != nullptr ? given : "";
  ChipConfig& chip = options.chip;
  switch (matched.val) {
    case HelpOption:
      options.help = true;
      return true;
    case WireModelOption:
      chip.byteTimeNs = kUartByteNs;
      return true;
    case LinkOption:
      return takeText(name, value, kPath, options.link, error);
    case ResetFifoOption:
      return takeText(name, value, kPath, options.resetFifo, error);
    case DumpFlashOption:
      return takeText(name, value, kPath, options.dumpFlash, error);
    case DumpFramesOption:
      return takeText(name, value, kPath, options.dumpFrames, error);
    case ReportOption:
      return takeText(name, value, kPath, options.report, error);
    case EraseBusyOption:
      return numberOption(name, value, chip.eraseBusyUs, error);
    case ProgramBusyOption:
      return numberOption(name, value, chip.programBusyUs, error);
    case CrcBusyOption:
      return numberOption(name, value, chip.crcBusyUs, error);
    case SilentEnablesOption:
      return countOption(name, value, chip.silentEnables, error);
    case CrcFailuresOption:
      return countOption(name, value, chip.crcFailures, error);
    case GarbageOption:
      // No upper length here, unlike the presets below; an empty value passes and clears the list.
      if (parseHexBytes(value, chip.garbageAfterReset))
        return true;
      error = name + ": not hex bytes: " + std::string(value);
      return false;
    case NvrOption:
      return presetOption(name, value, kNvrSize, chip.nvr, error);
    case LockBitsOption:
      return presetOption(name, value, kLockBitsSize, chip.lockBits, error);
    case FaultOption: {
      // Parsed into a local first, so a bad --fault adds nothing to the list.
      Fault fault;
      if (!parseFault(value, fault, error))
        return false;
      chip.faults.push_back(fault);
      return true;
    }
    case TtyOption:
      return takeText(name, value, kValue, options.tty, error);
    case GpioSummaryOption:
      return takeText(name, value, kValue, options.gpioSummary, error);
    case FlashStoreOption:
      return takeText(name, value, kPath, options.flashStore, error);
    case FollowGpioOption: {
      // takeText goes first so that an empty value gets its own message, apart from text that is
      // no number.
      std::string text;
      if (!takeText(name, value, kValue, text, error))
        return false;
      uint32_t number = 0;
      if (!parseNumber(text, number)) {
        error = name + ": not a GPIO number: " + std::string(value);
        return false;
      }
      options.followGpio = number;
      return true;
    }
  }
  // Reached by a code with no case above, such as one a caller numbered from kFirstOwnOptionCode.
  error = "unknown option " + name;
  return false;
}

std::span<const option> simOptionTable() {
  return std::span(kOptions).first(kOptions.size() - kBoardOptions);
}

bool parseSimOptions(std::span<const std::string> args, SimOptions& options, std::string& error) {
  size_t rest = 0;
  const auto take = [&options](const option& matched, const char* value, std::string& why) {
    return takeSimOption(matched, value, options, why);
  };
  if (!scanLongOptions(args, kOptions, take, rest, error))
    return false;
  // The scan also succeeds when it stops early at a word that is no option. No such word is
  // accepted here, not even "--".
  if (rest < args.size()) {
    error = "unexpected argument " + args[rest];
    return false;
  }
  // Runs after the scan, so the order of the options does not matter.
  return checkCombination(options, error);
}

// Written by hand: names, sizes and defaults here do not follow the tables and must be changed
// with them. The 86.8 us are ten bits (start, eight data, stop) at 115200 baud: 10 / 115200 s.
std::string simUsage(std::string_view program) {
  return "Usage: " + std::string(program) +
         " [--link PATH] [--reset-fifo PATH] [--erase-busy-us N] [--program-busy-us N]"
         " [--crc-busy-us N] [--silent-enables N] [--crc-failures N]"
         " [--garbage-after-reset HEXBYTES] [--nvr HEXBYTES] [--lock-bits HEXBYTES] [--fault "
         "CMD:KIND:FIRST[:COUNT[:LATEMS]]]..."
         " [--wire-model] [--dump-flash FILE] [--dump-frames FILE] [--report FILE]"
         " [--tty DEVICE] [--follow-gpio N] [--gpio-summary FILE] [--flash-store FILE]\n"
         "  CMD: a hex code or enable, state, erase, sram, continue, flash, crc, erasechip,"
         " readnvr, readlock, writenvr\n"
         "  KIND: noanswer, short, corrupt, extra, late, stuckbusy, hangup; COUNT 0 means every"
         " frame from FIRST on; LATEMS defaults to 600; hangup closes the chip's side of the line\n"
         "  --nvr, --lock-bits: what the NVR (256 bytes) and the lock bits (9 bytes) hold from\n"
         "  their start; the rest is ff\n"
         "  --wire-model: every byte takes 86.8 us on the line (115200 baud 8N1) both ways\n"
         "  --dump-frames: every frame received, 4 raw bytes each, in order\n"
         "  --tty: serve this tty device (raw, 115200 baud) instead of a new pseudo-terminal\n"
         "  --follow-gpio: the reset line is GPIO N as the kernel's GPIO summary shows it"
         " (--gpio-summary, default /sys/kernel/debug/gpio), whoever holds it\n"
         "  --flash-store: the flash is read from this file or device (its first 128 KB) at the\n"
         "  start, and each sector an erase or a program changes is written through to it\n"
         "  before the chip answers, as a chip's flash outlives a power cut\n";
}

}  // namespace sim
