#include "app/command_line.h"

#include <getopt.h>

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
constexpr int kKeepPortLatencyCode = 258;
// What getopt_long returns for a plain word when the option string starts with '-'.
constexpr int kPlainWord = 1;

// '-': plain words come back in order as kPlainWord, whatever POSIXLY_CORRECT
// says, so options may follow the paths and the first two words are the paths.
// ':': a missing value is told apart from an unknown option.
constexpr char kShortOptions[] = "-:hV";
constexpr option kLongOptions[] = {
    {"reset-gpio", required_argument, nullptr, kResetGpioCode},
    {"reset-line", required_argument, nullptr, kResetLineCode},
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

CommandLine rejected(std::string error) {
  CommandLine line;
  line.action = CommandAction::Reject;
  line.error = std::move(error);
  return line;
}

std::string usageLine(const char* program, const char* options) {
  return std::string("Usage ") + program + options + " hexFile /dev/ttyPath\n";
}

}  // namespace

CommandLine parseCommandLine(int argc, char* const* argv) {
  CommandLine line;
  line.resetLine = {ResetLineKind::Sysfs, kDefaultResetGpio, {}};
  const char* paths[kPaths] = {nullptr, nullptr};
  int pathCount = 0;
  const auto addWord = [&](const char* word) {
    // Words after the two paths are ignored.
    if (pathCount < kPaths)
      paths[pathCount++] = word;
  };
  bool gpioGiven = false;
  bool lineGiven = false;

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

  if (gpioGiven && lineGiven)
    return rejected("--reset-gpio and --reset-line cannot be used together");
  if (lineGiven)
    line.resetLine.kind = ResetLineKind::CharDevice;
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
  return usageLine(program, " [options]") +
         "Writes the firmware of an Intel HEX file into the flash of the Z-Wave chip\n"
         "whose UART is the tty, resetting the chip through a GPIO line.\n"
         "\n"
         "Options:\n"
         "  --reset-gpio N     the reset line is sysfs GPIO N (default 22)\n"
         "  --reset-line LINE  the reset line is taken through the GPIO character device:\n"
         "                     CHIP:OFFSET, CHIP being gpiochipN or a device path\n"
         "                     (gpiochip0:22, /dev/gpiochip0:22), or a line name that the\n"
         "                     kernel reports on exactly one chip (GPIO22)\n"
         "  --keep-port-latency\n"
         "                     leave the tty's receive trigger and low-latency mode as\n"
         "                     they are (by default both are lowered during the run)\n"
         "  -h, --help         print this help and exit\n"
         "  -V, --version      print the version and exit\n"
         "\n"
         "Exit status: 0 when the chip holds the firmware and passed its CRC check,\n"
         "1 otherwise.\n";
}

std::string versionText() {
  return std::string(kToolName) + " " + UARTFLASH_VERSION + "\n";
}

std::string rejectionText(const char* program, const std::string& error) {
  return std::string(program) + ": " + error + "\n" + usageLine(program, " [options]");
}
