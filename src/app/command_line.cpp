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

// The operands and reset options that --check and the chip reads take, or
// why the command line does not fit them. `line` has the options applied.
CommandLine operatorCommand(CommandLine line, bool check, bool resetOptionGiven,
                            const char* const* paths, int pathCount) {
  const std::string read = line.readNVR ? "--read-nvr" : "--read-lock-bits";
  if (check) {
    if (line.readNVR || line.readLockBits)
      return rejected(read + " and --check cannot be used together");
    if (resetOptionGiven)
      return rejected("--check opens no tty and takes no reset line");
    if (pathCount != 1)
      return rejected(pathCount == 0 ? "--check needs the HEX file"
                                     : "--check takes the HEX file alone, not a tty");
    line.action = CommandAction::Check;
    line.hexFile = paths[0];
    return line;
  }
  if (line.saveImage != nullptr)
    return rejected(read + " reads no HEX file: --save-image has no image to save");
  if (pathCount != 1)
    return rejected(read +
                    (pathCount == 0 ? " needs the tty" : " takes the tty alone, no HEX file"));
  line.action = CommandAction::ReadChip;
  line.ttyPath = paths[0];
  return line;
}

}  // namespace

CommandLine parseCommandLine(int argc, char* const* argv) {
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
  bool gpioGiven = false;
  bool lineGiven = false;
  bool check = false;
  bool progressGiven = false;

  // getopt_long keeps its place in globals: start a fresh scan, and let it
  // print nothing of its own.
  optind = 0;
  opterr = 0;
  for (;;) {
    const int code = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (code == -1)
      break;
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
        gpioGiven = true;
        break;
      case kResetLineCode: {
        std::string why;
        if (!parseLineChoice(optarg, line.resetLine.line, why))
          return rejected("--reset-line " + inQuotes(optarg) + ": " + why);
        lineGiven = true;
        break;
      }
      case kCheckCode:
        check = true;
        break;
      case kSaveImageCode:
        // A forgotten name must not swallow the next option as one.
        if (optarg[0] == '\0' || optarg[0] == '-')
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
        progressGiven = true;
        break;
      case kKeepPortLatencyCode:
        line.keepPortLatency = true;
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
  if (gpioGiven && lineGiven)
    return rejected("--reset-gpio and --reset-line cannot be used together");
  if (lineGiven)
    line.resetLine.kind = ResetLineKind::CharDevice;
  // A check answers a pipeline with its one summary line: no status line
  // unless one is asked for.
  if (check && !progressGiven)
    line.progress = ProgressStyle::None;
  if (check || line.readNVR || line.readLockBits)
    return operatorCommand(line, check, gpioGiven || lineGiven, paths, pathCount);
  if (pathCount < kPaths)
    return line;
  line.action = CommandAction::Flash;
  line.hexFile = paths[0];
  line.ttyPath = paths[1];
  return line;
}

std::string usageText(const char* program) {
  return usageLine(program, "");
}

std::string helpText(const char* program) {
  const std::string indent(std::string("Usage ").size() + strlen(program), ' ');
  return usageLine(program, " [options]") + indent + " --check [--save-image FILE] hexFile\n" +
         indent + " --read-nvr|--read-lock-bits [options] /dev/ttyPath\n" +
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
         "  -h, --help         print this help and exit\n"
         "  -V, --version      print the version and exit\n"
         "\n"
         "Exit status: 0 when the chip holds the firmware and passed its CRC check\n"
         "(--check: when a flash would accept the file; the reads: when every read\n"
         "was answered), 1 otherwise.\n";
}

std::string versionText() {
  return std::string(kToolName) + " " + UARTFLASH_VERSION + "\n";
}

std::string rejectionText(const char* program, const std::string& error) {
  return std::string(program) + ": " + error + "\n" + usageLine(program, " [options]");
}
