#include "app/command_line.h"

#include <getopt.h>
#include <string.h>
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <string_view>

#include "console/quoted_text.h"

namespace {

constexpr uint32_t kDefaultResetGpio = 22;
// The kernel numbers GPIO lines with an int.
constexpr uint32_t kMaxGpioNumber = 2147483647;
constexpr int kPaths = 2;
constexpr const char* kToolName = "uartflash";

// What getopt_long returns for a plain word when the option string starts with '-'.
constexpr int kPlainWord = 1;
// getopt_long's code of the first option without a short form; the others follow.
constexpr int kFirstLongCode = 256;

// The commands, as bits. When options choose two of them, the refusal names
// the later one here last ("--read-nvr and --check").
constexpr unsigned kFlashCommand = 1U << 0;
constexpr unsigned kReadCommand = 1U << 1;
constexpr unsigned kVerifyCommand = 1U << 2;
constexpr unsigned kCheckCommand = 1U << 3;
constexpr unsigned kChipCommands = kFlashCommand | kReadCommand | kVerifyCommand;
constexpr unsigned kEveryCommand = kChipCommands | kCheckCommand;

bool parseGpioNumber(std::string_view text, uint32_t& number) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, number);
  return !text.empty() && text.front() != '-' && ec == std::errc() && ptr == end &&
         number <= kMaxGpioNumber;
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

// How an option given with `value` (nullptr when it takes none) changes the
// command line; on a refusal, `why` follows the option's name.
using ApplyOption = bool(CommandLine& line, const char* value, std::string& why);

bool setResetGpio(CommandLine& line, const char* value, std::string& why) {
  if (parseGpioNumber(value, line.resetLine.gpio))
    return true;
  why = "needs a GPIO number from 0 to " + std::to_string(kMaxGpioNumber) + ", not " +
        inQuotes(value);
  return false;
}

bool setResetLine(CommandLine& line, const char* value, std::string& why) {
  if (!parseLineChoice(value, line.resetLine.line, why)) {
    why = inQuotes(value) + ": " + why;
    return false;
  }
  line.resetLine.kind = ResetLineKind::CharDevice;
  return true;
}

bool setProgress(CommandLine& line, const char* value, std::string& why) {
  for (const auto& entry : kProgressStyles) {
    if (std::string_view(value) == entry.name) {
      line.progress = entry.style;
      return true;
    }
  }
  why = "needs live, plain or none, not " + inQuotes(value);
  return false;
}

// A file name taken as an option's value; a forgotten one must not swallow
// the next option as one.
template <const char* CommandLine::*Field>
bool setFileName(CommandLine& line, const char* value, std::string& why) {
  if (value[0] == '\0' || value[0] == '-') {
    why = "needs a file name, not " + inQuotes(value);
    return false;
  }
  line.*Field = value;
  return true;
}

template <bool CommandLine::*Field>
bool setFlag(CommandLine& line, const char* /*value*/, std::string& /*why*/) {
  line.*Field = true;
  return true;
}

template <CommandAction Action>
bool answer(CommandLine& line, const char* /*value*/, std::string& /*why*/) {
  line.action = Action;
  // The answer is the run's whole output: no progress, and so no line to
  // wipe before it.
  line.progress = ProgressStyle::None;
  return true;
}

struct OptionRow {
  const char* name;  // the long name, without "--"
  char shortName;    // 0: none
  bool takesValue;
  unsigned commands;        // the commands it does something for; refused for the others
  bool selects;             // it chooses its command, the one bit of `commands`
  ApplyOption* apply;       // nullptr: nothing to set but being given
  const char* clashesWith;  // an earlier option it cannot be given with
  const char* unfitWhy;     // after a command's name, why it is refused there
};

constexpr bool kValue = true;
constexpr bool kNoValue = false;
constexpr bool kSelects = true;
constexpr bool kModifies = false;

// Every option: its names, the commands it fits and how it applies. The order
// is the order of ambiguity candidates and of refusals when several apply.
constexpr OptionRow kOptions[] = {
    {"reset-gpio", 0, kValue, kChipCommands, kModifies, setResetGpio, nullptr, nullptr},
    {"reset-line", 0, kValue, kChipCommands, kModifies, setResetLine, "reset-gpio", nullptr},
    {"check", 0, kNoValue, kCheckCommand, kSelects, nullptr, nullptr, nullptr},
    {"save-image", 0, kValue, kFlashCommand | kCheckCommand, kModifies,
     setFileName<&CommandLine::saveImage>, nullptr,
     "reads no HEX file: --save-image has no image to save"},
    {"base", 0, kValue, kFlashCommand | kCheckCommand, kModifies,
     setFileName<&CommandLine::baseFile>, nullptr,
     "reads no HEX file: --base has no image to compare with"},
    {"read-nvr", 0, kNoValue, kReadCommand, kSelects, setFlag<&CommandLine::readNVR>, nullptr,
     nullptr},
    {"read-lock-bits", 0, kNoValue, kReadCommand, kSelects, setFlag<&CommandLine::readLockBits>,
     nullptr, nullptr},
    {"progress", 0, kValue, kEveryCommand, kModifies, setProgress, nullptr, nullptr},
    {"keep-port-latency", 0, kNoValue, kChipCommands, kModifies,
     setFlag<&CommandLine::keepPortLatency>, nullptr, nullptr},
    {"restart", 0, kNoValue, kFlashCommand | kReadCommand, kModifies,
     setFlag<&CommandLine::restart>, nullptr,
     "always restarts the chip at its end: --restart adds nothing"},
    {"verify", 0, kNoValue, kVerifyCommand, kSelects, nullptr, nullptr, nullptr},
    {"result", 0, kValue, kEveryCommand, kModifies, setFileName<&CommandLine::resultFile>, nullptr,
     nullptr},
    {"help", 'h', kNoValue, kEveryCommand, kModifies, answer<CommandAction::ShowHelp>, nullptr,
     nullptr},
    {"version", 'V', kNoValue, kEveryCommand, kModifies, answer<CommandAction::ShowVersion>,
     nullptr, nullptr},
};
constexpr size_t kOptionCount = std::size(kOptions);

// The options given, one bit per row.
using GivenOptions = unsigned;
static_assert(kOptionCount <= 32, "one bit per option");

constexpr int codeOf(size_t row) {
  return kOptions[row].shortName != 0 ? kOptions[row].shortName
                                      : kFirstLongCode + static_cast<int>(row);
}

constexpr size_t rowNamed(std::string_view name) {
  size_t row = 0;
  while (row < kOptionCount && name != kOptions[row].name)
    ++row;
  return row;
}

constexpr size_t kProgressRow = rowNamed("progress");
constexpr size_t kResultRow = rowNamed("result");
static_assert(kProgressRow < kOptionCount && kResultRow < kOptionCount);

// getopt_long's view of the table.
constexpr auto kLongOptions = [] {
  std::array<option, kOptionCount + 1> options{};
  for (size_t row = 0; row < kOptionCount; ++row)
    options[row] = {kOptions[row].name, kOptions[row].takesValue ? required_argument : no_argument,
                    nullptr, codeOf(row)};
  return options;
}();

// '-': plain words come back in order as kPlainWord, whatever POSIXLY_CORRECT
// says, so options may follow the paths and the first two words are the paths.
// ':': a missing value is told apart from an unknown option.
constexpr auto kShortOptions = [] {
  std::array<char, 2 * kOptionCount + 3> text{'-', ':'};
  size_t end = 2;
  for (const OptionRow& row : kOptions) {
    if (row.shortName != 0)
      text[end++] = row.shortName;
    if (row.shortName != 0 && row.takesValue)
      text[end++] = ':';
  }
  return text;
}();

// The row of a getopt_long code; kOptionCount for none.
size_t rowOf(int code) {
  size_t row = 0;
  while (row < kOptionCount && codeOf(row) != code)
    ++row;
  return row;
}

// The long name of an option code, for messages.
std::string optionName(int code) {
  const size_t row = rowOf(code);
  return row < kOptionCount ? std::string("--") + kOptions[row].name : "";
}

// Why getopt_long refused `word` (the argument it stopped at).
std::string refusal(std::string_view word, int optopt) {
  // A known code here is one of ours given a value with '='; any other code
  // is an unknown short option.
  if (optopt != 0 && rowOf(optopt) < kOptionCount)
    return "option " + inQuotes(optionName(optopt)) + " takes no value";
  if (optopt != 0)
    return "unknown option " + inQuotes(std::string("-") + static_cast<char>(optopt));
  const std::string_view name = word.substr(0, word.find('='));
  std::string candidates;
  for (const OptionRow& row : kOptions) {
    if (name.size() > 2 && std::string_view(row.name).starts_with(name.substr(2)))
      candidates += (candidates.empty() ? "" : " or ") + std::string("--") + row.name;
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

// The plain words: the two paths, then the first word after them, which is
// refused: most often an option whose dashes were lost or pasted as another
// character, which must not leave the run on the default reset line.
struct Words {
  const char* paths[kPaths] = {nullptr, nullptr};
  int count = 0;
  const char* extra = nullptr;
};

void addWord(Words& words, const char* word) {
  if (words.count < kPaths)
    words.paths[words.count++] = word;
  else if (words.extra == nullptr)
    words.extra = word;
}

bool isGiven(GivenOptions given, size_t row) {
  return ((given >> row) & 1U) != 0;
}

// Whether "--FIRST and --SECOND" cannot be used together: options that choose
// different commands, or a pair that the table names.
bool clashes(const OptionRow& first, const OptionRow& second) {
  if (first.selects && second.selects && first.commands < second.commands)
    return true;
  return second.clashesWith != nullptr && std::string_view(second.clashesWith) == first.name;
}

// Why two of the options given cannot be used together; empty when none clash.
std::string clashText(GivenOptions given) {
  for (size_t second = 0; second < kOptionCount; ++second) {
    for (size_t first = 0; first < kOptionCount; ++first) {
      if (isGiven(given, first) && isGiven(given, second) &&
          clashes(kOptions[first], kOptions[second]))
        return std::string("--") + kOptions[first].name + " and --" + kOptions[second].name +
               " cannot be used together";
    }
  }
  return "";
}

struct Command {
  unsigned bit = kFlashCommand;
  std::string name = "a flash";  // for messages
};

// The command that the options chose, named by the first option that chose
// it; a flash when none did. The options given do not clash.
Command chosenCommand(GivenOptions given) {
  for (size_t row = 0; row < kOptionCount; ++row) {
    if (isGiven(given, row) && kOptions[row].selects)
      return {kOptions[row].commands, std::string("--") + kOptions[row].name};
  }
  return {};
}

// Why an option does nothing for `command`: where it can, in terms of what
// the command lacks.
std::string unfitText(const Command& command, const OptionRow& option) {
  if (command.bit == kCheckCommand)
    return "--check opens no tty and takes no reset line";
  if (option.unfitWhy != nullptr)
    return command.name + " " + option.unfitWhy;
  return std::string("--") + option.name + " does nothing for " + command.name;
}

// Whether two paths name one file: the same words once made absolute, or
// one existing file under two (hard-linked) names.
bool sameFile(const char* first, const char* second) {
  std::error_code error;
  const auto absolute = [&error](const char* path) {
    return std::filesystem::absolute(path, error).lexically_normal();
  };
  const std::filesystem::path firstPath = absolute(first);
  const std::filesystem::path secondPath = absolute(second);
  if (!error && firstPath == secondPath)
    return true;
  struct stat a {};
  struct stat b {};
  // Names, not what links lead to: a link at either name is replaced, not
  // followed.
  return lstat(first, &a) == 0 && lstat(second, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// `line` with the command's operands, or why the words do not fit it.
CommandLine withOperands(CommandLine line, const Command& command, const Words& words) {
  if (command.bit == kFlashCommand) {
    if (words.count < kPaths)
      return line;
    line.action = CommandAction::Flash;
    line.hexFile = words.paths[0];
    line.ttyPath = words.paths[1];
    return line;
  }
  if (command.bit == kCheckCommand) {
    if (words.count != 1)
      return rejected(words.count == 0 ? "--check needs the HEX file"
                                       : "--check takes the HEX file alone, not a tty");
    line.action = CommandAction::Check;
    line.hexFile = words.paths[0];
    return line;
  }
  if (words.count != 1)
    return rejected(command.name +
                    (words.count == 0 ? " needs the tty" : " takes the tty alone, no HEX file"));
  line.action = command.bit == kVerifyCommand ? CommandAction::Verify : CommandAction::ReadChip;
  line.ttyPath = words.paths[0];
  return line;
}

// The command that the options and words make, or why they make none.
// `line` has the options applied.
CommandLine commandOf(CommandLine line, GivenOptions given, const Words& words) {
  if (words.extra != nullptr)
    return rejected("unexpected argument " + inQuotes(words.extra) + " after the two paths");
  if (std::string clash = clashText(given); !clash.empty())
    return rejected(std::move(clash));
  const Command command = chosenCommand(given);
  for (size_t row = 0; row < kOptionCount; ++row) {
    if (isGiven(given, row) && (kOptions[row].commands & command.bit) == 0)
      return rejected(unfitText(command, kOptions[row]));
  }
  // The result written at the end would replace the image saved first.
  if (line.saveImage != nullptr && line.resultFile != nullptr &&
      sameFile(line.saveImage, line.resultFile))
    return rejected(
        "--save-image and --result name the same file: the result would replace the "
        "image");
  // A check answers a pipeline with its one summary line: no status line
  // unless one is asked for.
  if (command.bit == kCheckCommand && !isGiven(given, kProgressRow))
    line.progress = ProgressStyle::None;
  return withOperands(std::move(line), command, words);
}

int nextOption(int argc, char* const* argv) {
  return getopt_long(argc, argv, kShortOptions.data(), kLongOptions.data(), nullptr);
}

// The options and words of a command line; a rejection keeps the default
// progress style.
CommandLine parseWords(int argc, char* const* argv) {
  CommandLine line;
  line.resetLine = {ResetLineKind::Sysfs, kDefaultResetGpio, {}};
  Words words;
  GivenOptions given = 0;
  // getopt_long keeps its place in globals: start a fresh scan, and let it
  // print nothing of its own.
  optind = 0;
  opterr = 0;
  for (int code = nextOption(argc, argv); code != -1; code = nextOption(argc, argv)) {
    if (code == kPlainWord) {
      addWord(words, optarg);
      continue;
    }
    if (code == ':')
      return rejected("option " + inQuotes(optionName(optopt)) + " needs a value");
    const size_t row = rowOf(code);
    if (row == kOptionCount)
      return rejected(refusal(argv[optind - 1], optopt));
    std::string why;
    if (kOptions[row].apply != nullptr && !kOptions[row].apply(line, optarg, why))
      return rejected(std::string("--") + kOptions[row].name + " " + why);
    // --help and --version answer where they stand: what follows is not looked at.
    if (line.action == CommandAction::ShowHelp || line.action == CommandAction::ShowVersion)
      return line;
    given |= 1U << row;
  }
  // After "--" every argument is a plain word.
  for (int i = optind; i < argc; ++i)
    addWord(words, argv[i]);
  return commandOf(std::move(line), given, words);
}

// The style that --progress asks for anywhere on the command line, read past
// any error, so that a rejection under "plain" or "none" is printed in it.
ProgressStyle requestedProgress(int argc, char* const* argv) {
  CommandLine line;
  std::string why;
  optind = 0;
  opterr = 0;
  for (int code = nextOption(argc, argv); code != -1; code = nextOption(argc, argv)) {
    // A value it refuses leaves the style as it was.
    if (code == codeOf(kProgressRow))
      kOptions[kProgressRow].apply(line, optarg, why);
  }
  return line.progress;
}

constexpr char kHelpBody[] =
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
    "  --base FILE        the image the chip holds (a HEX file or a saved image):\n"
    "                     a flash rewrites only the sectors that differ, then the\n"
    "                     chip checks its whole flash (a failed check writes all);\n"
    "                     with --check, how many sectors a flash would rewrite\n"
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

}  // namespace

CommandLine parseCommandLine(int argc, char* const* argv) {
  CommandLine line = parseWords(argc, argv);
  if (line.action == CommandAction::Reject)
    line.progress = requestedProgress(argc, argv);
  return line;
}

RequestedResult requestedResult(int argc, char* const* argv) {
  CommandLine line;
  std::string why;
  optind = 0;
  opterr = 0;
  for (int code = nextOption(argc, argv); code != -1; code = nextOption(argc, argv)) {
    // A value it refuses leaves the file unnamed.
    if (code == codeOf(kResultRow))
      kOptions[kResultRow].apply(line, optarg, why);
    else if (code == codeOf(rowNamed("save-image")))
      kOptions[rowNamed("save-image")].apply(line, optarg, why);
    else if (code == kPlainWord && line.hexFile == nullptr)
      line.hexFile = optarg;
  }
  if (line.hexFile == nullptr && optind < argc)
    line.hexFile = argv[optind];
  // Where the image would have gone, an earlier image may stand.
  if (line.saveImage != nullptr && line.resultFile != nullptr &&
      sameFile(line.saveImage, line.resultFile))
    return {};
  return {line.resultFile, line.hexFile};
}

std::string usageText(const char* program) {
  return usageLine(program, "");
}

std::string helpText(const char* program) {
  const std::string indent(std::string("Usage ").size() + strlen(program), ' ');
  return usageLine(program, " [options]") + indent +
         " --check [--save-image FILE] [--base FILE] hexFile\n" + indent +
         " --read-nvr|--read-lock-bits [options] /dev/ttyPath\n" + indent +
         " --verify [options] /dev/ttyPath\n" + kHelpBody;
}

std::string versionText() {
  return std::string(kToolName) + " " + UARTFLASH_VERSION + "\n";
}

std::string rejectionText(const char* program, const std::string& error) {
  return std::string(program) + ": " + error + "\n" + usageLine(program, " [options]");
}
