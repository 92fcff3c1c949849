#include "app/command_line.h"

#include <getopt.h>
#include <string.h>

#include <charconv>
#include <string_view>

#include "console/quoted_text.h"

namespace {

constexpr uint32_t kDefaultResetGpio = 22;
// The kernel numbers GPIO lines with an int.
constexpr uint32_t kMaxGpioNumber = 2147483647;
constexpr int kPaths = 2;
constexpr const char* kToolName = "uartflash";

// getopt_long's codes for the options without a short form.
constexpr int kResetGpioCode = 256;
constexpr int kResetLineCode = 257;
constexpr int kCheckCode = 258;
constexpr int kSaveImageCode = 259;
constexpr int kReadNVRCode = 260;
constexpr int kReadLockBitsCode = 261;
constexpr int kProgressCode = 262;
constexpr int kKeepPortLatencyCode = 263;
constexpr int kRestartCode = 264;
constexpr int kVerifyCode = 265;
constexpr int kResultCode = 266;
constexpr int kFirstLongCode = kResetGpioCode;
static_assert(kResultCode - kFirstLongCode < 32, "one bit per long option");
// What getopt_long returns for a plain word when the option string starts with '-'.
constexpr int kPlainWord = 1;

// '-': plain words come back in order as kPlainWord, whatever POSIXLY_CORRECT
// says, so options may follow the paths and the first two words are the paths.
// ':': a missing value is told apart from an unknown option.
constexpr char kShortOptions[] = "-:hV";
constexpr option kLongOptions[] = {
    {"reset-gpio", required_argument, nullptr, kResetGpioCode},
    {"reset-line", required_argument, nullptr, kResetLineCode},
    {"check", no_argument, nullptr, kCheckCode},
    {"save-image", required_argument, nullptr, kSaveImageCode},
    {"read-nvr", no_argument, nullptr, kReadNVRCode},
    {"read-lock-bits", no_argument, nullptr, kReadLockBitsCode},
    {"progress", required_argument, nullptr, kProgressCode},
    {"keep-port-latency", no_argument, nullptr, kKeepPortLatencyCode},
    {"restart", no_argument, nullptr, kRestartCode},
    {"verify", no_argument, nullptr, kVerifyCode},
    {"result", required_argument, nullptr, kResultCode},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The long name of an option code, for messages.
std::string optionName(int code) {
  for (const option& o : kLongOptions)
    if (o.name != nullptr && o.val == code)
      return std::string("--") + o.name;
  return "";
}

bool parseGpioNumber(std::string_view text, uint32_t& number) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, number);
  return !text.empty() && text.front() != '-' && ec == std::errc() && ptr == end &&
         number <= kMaxGpioNumber;
}

// Why getopt_long refused `word` (the argument it stopped at).
std::string refusal(std::string_view word, int optopt) {
  // A known code here is one of ours given a value with '='; any other code
  // is an unknown short option.
  if (optopt != 0 && !optionName(optopt).empty())
    return "option " + inQuotes(optionName(optopt)) + " takes no value";
  if (optopt != 0)
    return "unknown option " + inQuotes(std::string("-") + static_cast<char>(optopt));
  const std::string_view name = word.substr(0, word.find('='));
  std::string candidates;
  for (const option& o : kLongOptions) {
    if (o.name != nullptr && name.size() > 2 &&
        std::string_view(o.name).starts_with(name.substr(2)))
      candidates += (candidates.empty() ? "" : " or ") + std::string("--") + o.name;
  }
  if (candidates.find(" or ") != std::string::npos)
    return "ambiguous option " + inQuotes(name) + " (" + candidates + ")";
  return "unknown option " + inQuotes(name);
}

// --progress STYLE.
constexpr struct {
  const char* name;
  ProgressStyle style;
} kProgressStyles[] = {
    {"live", ProgressStyle::Live},
    {"plain", ProgressStyle::Plain},
    {"none", ProgressStyle::None},
};

bool parseProgressStyle(std::string_view text, ProgressStyle& style) {
  for (const auto& entry : kProgressStyles) {
    if (text == entry.name) {
      style = entry.style;
      return true;
    }
  }
  return false;
}

CommandLine rejected(std::string error) {
  CommandLine line;
  line.action = CommandAction::Reject;
  line.error = std::move(error);
  return line;
}

std::string usageLine(const char* program, const char* options) {
  return std::string("Usage ") + program + options + " hexFile /dev/ttyPath\n";
}

// The commands, as bits of the table below.
constexpr unsigned kFlashCommand = 1U << 0;
constexpr unsigned kCheckCommand = 1U << 1;
constexpr unsigned kReadCommand = 1U << 2;
constexpr unsigned kVerifyCommand = 1U << 3;
constexpr unsigned kChipCommands = kFlashCommand | kReadCommand | kVerifyCommand;
constexpr unsigned kEveryCommand = kChipCommands | kCheckCommand;

// The one place that says which option does something for which command; an
// option given to a command it does nothing for is refused.
constexpr struct {
  int code;
  unsigned commands;
} kOptionCommands[] = {
    {kResetGpioCode, kChipCommands},
    {kResetLineCode, kChipCommands},
    {kKeepPortLatencyCode, kChipCommands},
    {kRestartCode, kChipCommands},
    {kSaveImageCode, kFlashCommand | kCheckCommand},
    {kProgressCode, kEveryCommand},
    {kResultCode, kEveryCommand},
};

// The options given, one bit per long code.
using GivenOptions = unsigned;

constexpr GivenOptions optionBit(int code) {
  return 1U << static_cast<unsigned>(code - kFirstLongCode);
}

// The first option given that does nothing for `command`; 0 when none.
int unfitOption(GivenOptions given, unsigned command) {
  for (const auto& entry : kOptionCommands)
    if ((given & optionBit(entry.code)) != 0 && (entry.commands & command) == 0)
      return entry.code;
  return 0;
}

// Why an option does nothing for the command `name`: where it can, in terms
// of what the command lacks.
std::string unfitText(unsigned command, const std::string& name, int code) {
  if (command == kCheckCommand)
    return "--check opens no tty and takes no reset line";
  if (code == kSaveImageCode)
    return name + " reads no HEX file: --save-image has no image to save";
  return optionName(code) + " does nothing for " + name;
}

// The operands of --check, the chip reads and --verify, or why the command
// line does not fit them. `line` has the options applied.
CommandLine operatorCommand(CommandLine line, bool check, bool verify, GivenOptions given,
                            const char* const* paths, int pathCount) {
  const bool read = line.readNVR || line.readLockBits;
  const std::string readName = line.readNVR ? "--read-nvr" : "--read-lock-bits";
  if (read && check)
    return rejected(readName + " and --check cannot be used together");
  if (verify && check)
    return rejected("--verify and --check cannot be used together");
  if (read && verify)
    return rejected(readName + " and --verify cannot be used together");
  const unsigned command = check ? kCheckCommand : (verify ? kVerifyCommand : kReadCommand);
  const std::string name = check ? "--check" : (verify ? "--verify" : readName);
  if (const int code = unfitOption(given, command); code != 0)
    return rejected(unfitText(command, name, code));
  if (check) {
    if (pathCount != 1)
      return rejected(pathCount == 0 ? "--check needs the HEX file"
                                     : "--check takes the HEX file alone, not a tty");
    line.action = CommandAction::Check;
    line.hexFile = paths[0];
    return line;
  }
  if (pathCount != 1)
    return rejected(name +
                    (pathCount == 0 ? " needs the tty" : " takes the tty alone, no HEX file"));
  line.action = verify ? CommandAction::Verify : CommandAction::ReadChip;
  line.ttyPath = paths[0];
  return line;
}

// A file name taken as an option's value; a forgotten one must not swallow
// the next option as one.
bool isFileName(const char* text) {
  return text[0] != '\0' && text[0] != '-';
}

}  // namespace

namespace {

// The options and words of a command line; a rejection keeps the default
// progress style.
CommandLine parseWords(int argc, char* const* argv) {
  CommandLine line;
  line.resetLine = {ResetLineKind::Sysfs, kDefaultResetGpio, {}};
  const char* paths[kPaths] = {nullptr, nullptr};
  int pathCount = 0;
  // A word after the two paths is refused: most often an option whose dashes
  // were lost or pasted as another character, which must not leave the run
  // on the default reset line.
  const char* extraWord = nullptr;
  const auto addWord = [&](const char* word) {
    if (pathCount < kPaths)
      paths[pathCount++] = word;
    else if (extraWord == nullptr)
      extraWord = word;
  };
  GivenOptions given = 0;
  bool check = false;
  bool verify = false;

  // getopt_long keeps its place in globals: start a fresh scan, and let it
  // print nothing of its own.
  optind = 0;
  opterr = 0;
  for (;;) {
    const int code = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (code == -1)
      break;
    if (code >= kFirstLongCode)
      given |= optionBit(code);
    switch (code) {
      case kPlainWord:
        addWord(optarg);
        break;
      case 'h':
        line.action = CommandAction::ShowHelp;
        return line;
      case 'V':
        line.action = CommandAction::ShowVersion;
        return line;
      case kResetGpioCode:
        if (!parseGpioNumber(optarg, line.resetLine.gpio))
          return rejected("--reset-gpio needs a GPIO number from 0 to " +
                          std::to_string(kMaxGpioNumber) + ", not " + inQuotes(optarg));
        break;
      case kResetLineCode: {
        std::string why;
        if (!parseLineChoice(optarg, line.resetLine.line, why))
          return rejected("--reset-line " + inQuotes(optarg) + ": " + why);
        break;
      }
      case kCheckCode:
        check = true;
        break;
      case kSaveImageCode:
        if (!isFileName(optarg))
          return rejected("--save-image needs a file name, not " + inQuotes(optarg));
        line.saveImage = optarg;
        break;
      case kReadNVRCode:
        line.readNVR = true;
        break;
      case kReadLockBitsCode:
        line.readLockBits = true;
        break;
      case kProgressCode:
        if (!parseProgressStyle(optarg, line.progress))
          return rejected("--progress needs live, plain or none, not " + inQuotes(optarg));
        break;
      case kKeepPortLatencyCode:
        line.keepPortLatency = true;
        break;
      case kRestartCode:
        line.restart = true;
        break;
      case kVerifyCode:
        verify = true;
        break;
      case kResultCode:
        if (!isFileName(optarg))
          return rejected("--result needs a file name, not " + inQuotes(optarg));
        line.resultFile = optarg;
        break;
      case ':':
        return rejected("option " + inQuotes(optionName(optopt)) + " needs a value");
      default:
        return rejected(refusal(argv[optind - 1], optopt));
    }
  }
  // After "--" every argument is a plain word.
  for (int i = optind; i < argc; ++i)
    addWord(argv[i]);

  if (extraWord != nullptr)
    return rejected("unexpected argument " + inQuotes(extraWord) + " after the two paths");
  const bool lineGiven = (given & optionBit(kResetLineCode)) != 0;
  if ((given & optionBit(kResetGpioCode)) != 0 && lineGiven)
    return rejected("--reset-gpio and --reset-line cannot be used together");
  if (lineGiven)
    line.resetLine.kind = ResetLineKind::CharDevice;
  // A check answers a pipeline with its one summary line: no status line
  // unless one is asked for.
  if (check && (given & optionBit(kProgressCode)) == 0)
    line.progress = ProgressStyle::None;
  if (check || verify || line.readNVR || line.readLockBits)
    return operatorCommand(line, check, verify, given, paths, pathCount);
  if (const int code = unfitOption(given, kFlashCommand); code != 0)
    return rejected(unfitText(kFlashCommand, "a flash", code));
  if (pathCount < kPaths)
    return line;
  line.action = CommandAction::Flash;
  line.hexFile = paths[0];
  line.ttyPath = paths[1];
  return line;
}

// The style that --progress asks for anywhere on the command line, read past
// any error, so that a rejection under "plain" or "none" is printed in it.
ProgressStyle requestedProgress(int argc, char* const* argv) {
  ProgressStyle style = ProgressStyle::Live;
  optind = 0;
  opterr = 0;
  for (int code = 0; code != -1;) {
    code = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (code == kProgressCode)
      parseProgressStyle(optarg, style);
  }
  return style;
}

}  // namespace

CommandLine parseCommandLine(int argc, char* const* argv) {
  CommandLine line = parseWords(argc, argv);
  if (line.action == CommandAction::Reject)
    line.progress = requestedProgress(argc, argv);
  return line;
}

std::string usageText(const char* program) {
  return usageLine(program, "");
}

std::string helpText(const char* program) {
  const std::string indent(std::string("Usage ").size() + strlen(program), ' ');
  return usageLine(program, " [options]") + indent + " --check [--save-image FILE] hexFile\n" +
         indent + " --read-nvr|--read-lock-bits [options] /dev/ttyPath\n" + indent +
         " --verify [options] /dev/ttyPath\n" +
         "Writes the firmware of an Intel HEX file into the flash of the Z-Wave chip\n"
         "whose UART is the tty, resetting the chip through a GPIO line.\n"
         "\n"
         "Around a flash:\n"
         "  --check            read the HEX file as a flash would and print its data\n"
         "                     bytes, sectors, address range and image checksum; no tty\n"
         "                     (uartflash --check fw.hex)\n"
         "  --save-image FILE  write the 128 KB image a flash sends, checksum included,\n"
         "                     to FILE: with --check, or before a flash\n"
         "                     (uartflash --check --save-image fw.bin fw.hex)\n"
         "  --read-nvr         restart the chip and print its 256 NVR bytes; nothing is\n"
         "                     written (uartflash --read-nvr /dev/ttyS0)\n"
         "  --read-lock-bits   the same for its 9 lock-bit bytes, after the NVR when\n"
         "                     both are given (uartflash --read-lock-bits /dev/ttyS0)\n"
         "  --verify           restart the chip, run its own CRC check over what its flash\n"
         "                     holds and restart it again; nothing is written\n"
         "                     (uartflash --verify /dev/ttyS0)\n"
         "\n"
         "Options:\n"
         "  --reset-gpio N     the reset line is sysfs GPIO N (default 22)\n"
         "  --reset-line LINE  the reset line is taken through the GPIO character device:\n"
         "                     CHIP:OFFSET, CHIP being gpiochipN or a device path\n"
         "                     (gpiochip0:22, /dev/gpiochip0:22), or a line name that the\n"
         "                     kernel reports on exactly one chip (GPIO22)\n"
         "  --progress STYLE   live (default): one status line redrawn in place;\n"
         "                     plain: whole lines for a log, one per stage and sector;\n"
         "                     none: no progress, only messages\n"
         "  --keep-port-latency\n"
         "                     leave the tty's receive trigger and low-latency mode as\n"
         "                     they are (by default both are lowered during the run)\n"
         "  --restart          after a flash or a read, pulse the reset line once more,\n"
         "                     so that the chip starts what its flash holds\n"
         "  --result FILE      at its end, the run writes its outcome to FILE as one JSON\n"
         "                     object: outcome, whether the flash may have changed,\n"
         "                     sectors, retries, duration (see the manual page)\n"
         "  -h, --help         print this help and exit\n"
         "  -V, --version      print the version and exit\n"
         "\n"
         "Exit status: 0 when the chip holds the firmware and passed its CRC check\n"
         "(--check: when a flash would accept the file; the reads: when every read\n"
         "was answered; --verify: when the chip's check passed), 1 otherwise.\n";
}

std::string versionText() {
  return std::string(kToolName) + " " + UARTFLASH_VERSION + "\n";
}

std::string rejectionText(const char* program, const std::string& error) {
  return std::string(program) + ": " + error + "\n" + usageLine(program, " [options]");
}
