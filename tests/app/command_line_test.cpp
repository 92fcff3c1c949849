/*
 * Feeds argument lists to parseCommandLine and checks the CommandLine that comes back: the chosen
 * action, the paths, the reset line, the option values and the exact refusal text. The tests are
 * mostly tables whose rows go through parse(), which builds an argv as main would get it, with
 * SCOPED_TRACE printing the words of a failing row. parse() keeps its words in static storage that
 * the next call replaces, so a result has to be checked before another line is parsed. The last
 * test covers the usage, refusal and help texts instead of the parser.
 */
#include "app/command_line.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Stands as argv[0], which getopt_long skips: the words of a row are looked at from index 1 on.
constexpr const char* kProgram = "uartflash";

// Runs the parser on `words` as if they had been typed after the program name. For {"fw.hex",
// "tty"} the parser gets an argc of 3 and four pointers: the program, the two words and the
// closing null.
CommandLine parse(const std::vector<std::string>& words) {
  // getopt_long takes non-const strings; the parser must not change them.
  static std::vector<std::string> storage;
  // The storage is static so that the words outlive this call, as main's argv would: a char
  // pointer in the result that leads into them stays valid after the return. This assignment ends
  // that for the previous call's words.
  storage = words;
  // This has to come before any pointer is taken. Inserting at the front moves the other strings,
  // and a short string may keep its characters inside the object itself, so an earlier data()
  // pointer would no longer lead to its word.
  storage.insert(storage.begin(), kProgram);
  std::vector<char*> argv;
  // The reference must be non-const and not a copy: data() then gives a char* into `storage`
  // itself and not into a temporary of the loop.
  for (std::string& word : storage)
    argv.push_back(word.data());
  // main's argv ends with a null pointer at argv[argc], so the imitation does too.
  argv.push_back(nullptr);
  // The count comes from `storage` and not from `argv`, whose closing null must not be counted as
  // an argument.
  return parseCommandLine(static_cast<int>(storage.size()), argv.data());
}

// The reset line a command line chose, as one comparable text.
std::string describe(const ResetLineChoice& choice) {
  // A sysfs choice is told by its number alone; `choice.line` is not looked at for it.
  if (choice.kind == ResetLineKind::Sysfs)
    return "sysfs " + std::to_string(choice.gpio);
  // An empty chip path marks a line chosen by its name: "GPIO22" becomes "name GPIO22".
  if (choice.line.chipPath.empty())
    return "name " + choice.line.name;
  // The path is shown as the parser stored it, so "gpiochip0:22" on the command line has to come
  // out as "chip /dev/gpiochip0:22", with the directory added.
  return "chip " + choice.line.chipPath + ":" + std::to_string(choice.line.offset);
}

// A line that must lead to a flash. `resetLine` is the text that describe() gives for the expected
// choice, not the option's own value.
struct Accepted {
  std::vector<std::string> words;
  const char* hexFile;
  const char* ttyPath;
  const char* resetLine;
};

// Each row is checked with and without POSIXLY_CORRECT, which must not stop
// options that follow the paths from being seen.
TEST(CommandLine, AcceptedLinesGiveThePathsAndTheResetLine) {
  // Without a reset option the line is sysfs 22. A repeated option counts with its last value (5,
  // then 6, gives 6), and a shortened name is taken when only one option fits: "--reset-g" can
  // only be --reset-gpio, as --reset-line differs at that letter. 0 and 2147483647 are the two
  // ends of the accepted range.
  const std::vector<Accepted> rows = {
      {{"fw.hex", "/dev/ttyS0"}, "fw.hex", "/dev/ttyS0", "sysfs 22"},
      {{"--reset-gpio", "534", "fw.hex", "tty"}, "fw.hex", "tty", "sysfs 534"},
      {{"fw.hex", "--reset-gpio", "0", "tty"}, "fw.hex", "tty", "sysfs 0"},
      {{"fw.hex", "tty", "--reset-gpio=2147483647"}, "fw.hex", "tty", "sysfs 2147483647"},
      {{"fw.hex", "tty", "--reset-gpio", "5", "--reset-gpio", "6"}, "fw.hex", "tty", "sysfs 6"},
      {{"--reset-g=7", "fw.hex", "tty"}, "fw.hex", "tty", "sysfs 7"},
      {{"--reset-line", "gpiochip0:22", "fw.hex", "tty"},
       "fw.hex",
       "tty",
       "chip /dev/gpiochip0:22"},
      {{"fw.hex", "tty", "--reset-line=/dev/gpiochip4:3"},
       "fw.hex",
       "tty",
       "chip /dev/gpiochip4:3"},
      {{"fw.hex", "tty", "--reset-line", "GPIO22"}, "fw.hex", "tty", "name GPIO22"},
      // After "--" what looks like an option is a path.
      {{"fw.hex", "--", "--tty"}, "fw.hex", "--tty", "sysfs 22"},
      {{"--", "-fw.hex", "--tty"}, "-fw.hex", "--tty", "sysfs 22"},
      {{"fw.hex", "tty", "--"}, "fw.hex", "tty", "sysfs 22"},
      {{"-", "tty"}, "-", "tty", "sysfs 22"},
  };
  // The pass without the variable goes first, since once set it stays in the environment for the
  // rest of the loop.
  for (const bool posixlyCorrect : {false, true}) {
    if (posixlyCorrect)
      setenv("POSIXLY_CORRECT", "1", 1);
    for (const Accepted& row : rows) {
      SCOPED_TRACE(testing::PrintToString(row.words) + (posixlyCorrect ? " POSIXLY_CORRECT" : ""));
      const CommandLine line = parse(row.words);
      ASSERT_EQ(line.action, CommandAction::Flash) << line.error;
      // The paths are C strings, so STREQ compares their text; EXPECT_EQ would compare the
      // addresses. The reset line below can use EXPECT_EQ because describe() returns a
      // std::string.
      EXPECT_STREQ(line.hexFile, row.hexFile);
      EXPECT_STREQ(line.ttyPath, row.ttyPath);
      EXPECT_EQ(describe(line.resetLine), row.resetLine);
    }
  }
  // The environment belongs to the whole process: left set, the variable would also change how the
  // tests after this one are parsed.
  unsetenv("POSIXLY_CORRECT");
}

// A line that must be refused, with the whole of `error`. The program name and the usage line are
// not part of it; rejectionText() adds those.
struct Rejected {
  std::vector<std::string> words;
  std::string error;
};

TEST(CommandLine, RefusedLinesSayWhy) {
  // The start shared by the refusals of a bad number; each row adds the offending word in quotes.
  // 2147483648 is one past the upper end and is refused, not wrapped or cut to fit.
  const std::string badNumber = "--reset-gpio needs a GPIO number from 0 to 2147483647, not ";
  // Where a line has more than one fault, the row fixes which one is told: "-xh" is refused for
  // its x before the h can ask for help. An option is named without its value, so "--dry-run=yes"
  // is reported as '--dry-run'. Quoted words are made printable, the byte e2 becoming the four
  // characters \xe2, and are cut after 200 characters with "..." added, as the row with 300 of
  // them shows.
  const std::vector<Rejected> rows = {
      {{"fw.hex", "tty", "--dry-run"}, "unknown option '--dry-run'"},
      {{"--dry-run=yes", "fw.hex", "tty"}, "unknown option '--dry-run'"},
      {{"-x", "fw.hex", "tty"}, "unknown option '-x'"},
      {{"fw.hex", "--reset-gpio=5", "-xh"}, "unknown option '-x'"},
      {{"--reset", "5", "fw.hex", "tty"},
       "ambiguous option '--reset' (--reset-gpio or --reset-line)"},
      {{"fw.hex", "tty", "--help=yes"}, "option '--help' takes no value"},
      {{"fw.hex", "tty", "--version=2"}, "option '--version' takes no value"},
      {{"fw.hex", "tty", "--reset-gpio"}, "option '--reset-gpio' needs a value"},
      {{"fw.hex", "tty", "--reset-line"}, "option '--reset-line' needs a value"},
      {{"--dry-run"}, "unknown option '--dry-run'"},
      {{"--reset-gpio", "abc", "fw.hex", "tty"}, badNumber + "'abc'"},
      {{"--reset-gpio", "-1", "fw.hex", "tty"}, badNumber + "'-1'"},
      {{"--reset-gpio", "2147483648", "fw.hex", "tty"}, badNumber + "'2147483648'"},
      {{"--reset-gpio", "99999999999", "fw.hex", "tty"}, badNumber + "'99999999999'"},
      {{"--reset-gpio=", "fw.hex", "tty"}, badNumber + "''"},
      {{"--reset-gpio", "+5", "fw.hex", "tty"}, badNumber + "'+5'"},
      {{"--reset-gpio", " 5", "fw.hex", "tty"}, badNumber + "' 5'"},
      {{"--reset-gpio", "22 ", "fw.hex", "tty"}, badNumber + "'22 '"},
      {{"--reset-gpio", "0x16", "fw.hex", "tty"}, badNumber + "'0x16'"},
      // The value is taken even when it is meant as a path.
      {{"fw.hex", "--reset-gpio", "tty"}, badNumber + "'tty'"},
      {{"--reset-line", "foo:3", "fw.hex", "tty"},
       "--reset-line 'foo:3': chip 'foo' is neither gpiochipN nor a device path"},
      {{"--reset-line", "", "fw.hex", "tty"},
       "--reset-line '': is empty: give CHIP:OFFSET or a line name"},
      {{"--reset-gpio", "534", "--reset-line", "GPIO22", "fw.hex", "tty"},
       "--reset-gpio and --reset-line cannot be used together"},
      {{"fw.hex", "tty", "--reset-line", "GPIO22", "--reset-gpio=534"},
       "--reset-gpio and --reset-line cannot be used together"},
      // A word after the two paths is most often an option gone wrong: it
      // must not leave the run on the default line. Outside text is quoted.
      {{"fw.hex", "tty", "reset-gpio", "23"},
       "unexpected argument 'reset-gpio' after the two paths"},
      {{"fw.hex", "tty", "\xe2\x80\x93reset-gpio", "23"},
       "unexpected argument '\\xe2\\x80\\x93reset-gpio' after the two paths"},
      {{"fw.hex", "tty", ""}, "unexpected argument '' after the two paths"},
      {{"fw.hex", "tty", "--", "--dry-run"}, "unexpected argument '--dry-run' after the two paths"},
      {{"--reset-gpio", "2\x1b[2J", "fw.hex", "tty"}, badNumber + "'2\\x1b[2J'"},
      {{"--reset-line", std::string(300, 'x') + ":1", "fw.hex", "tty"},
       "--reset-line '" + std::string(200, 'x') + "...': chip '" + std::string(200, 'x') +
           "...' is neither gpiochipN nor a device path"},
      {{"--check", "fw.hex", "tty"}, "--check takes the HEX file alone, not a tty"},
      {{"--check"}, "--check needs the HEX file"},
      {{"--check", "--reset-gpio", "5", "fw.hex"}, "--check opens no tty and takes no reset line"},
      {{"fw.hex", "--check", "--read-nvr"}, "--read-nvr and --check cannot be used together"},
      {{"--read-lock-bits", "--check", "tty"},
       "--read-lock-bits and --check cannot be used together"},
      {{"--read-nvr", "fw.hex", "tty"}, "--read-nvr takes the tty alone, no HEX file"},
      {{"--read-lock-bits"}, "--read-lock-bits needs the tty"},
      {{"--read-nvr", "--save-image", "fw.bin", "tty"},
       "--read-nvr reads no HEX file: --save-image has no image to save"},
      {{"fw.hex", "tty", "--save-image"}, "option '--save-image' needs a value"},
      // A forgotten file name does not swallow the next option.
      {{"--save-image", "--check", "fw.hex"}, "--save-image needs a file name, not '--check'"},
      {{"--save-image=", "fw.hex", "tty"}, "--save-image needs a file name, not ''"},
      {{"--re", "tty"},
       "ambiguous option '--re' (--reset-gpio or --reset-line or --read-nvr or --read-lock-bits "
       "or --restart or --result)"},
      // An option that does nothing for the command is refused, whichever it is.
      {{"--check", "--keep-port-latency", "fw.hex"},
       "--check opens no tty and takes no reset line"},
      {{"fw.hex", "--check", "--restart"}, "--check opens no tty and takes no reset line"},
      {{"--check", "--reset-line", "GPIO22", "fw.hex"},
       "--check opens no tty and takes no reset line"},
      {{"--verify", "--save-image", "fw.bin", "tty"},
       "--verify reads no HEX file: --save-image has no image to save"},
      {{"--verify", "--check", "fw.hex"}, "--verify and --check cannot be used together"},
      {{"--read-nvr", "--verify", "tty"}, "--read-nvr and --verify cannot be used together"},
      {{"--verify"}, "--verify needs the tty"},
      {{"--verify", "fw.hex", "tty"}, "--verify takes the tty alone, no HEX file"},
      {{"fw.hex", "tty", "--verify=yes"}, "option '--verify' takes no value"},
      {{"--result=", "fw.hex", "tty"}, "--result needs a file name, not ''"},
      {{"--result", "--check", "fw.hex"}, "--result needs a file name, not '--check'"},
      {{"fw.hex", "tty", "--result"}, "option '--result' needs a value"},
      {{"--base", "--check", "fw.hex"}, "--base needs a file name, not '--check'"},
  };
  for (const Rejected& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.words));
    const CommandLine line = parse(row.words);
    EXPECT_EQ(line.action, CommandAction::Reject);
    EXPECT_EQ(line.error, row.error);
    // A refused line carries no HEX path, even when a good one stood among the words.
    EXPECT_EQ(line.hexFile, nullptr);
  }
}

// The null pointers in a row are expectations too: the operand or option was not given.
// EXPECT_STREQ takes two nulls as equal, and a null as different from an empty string.
struct OperatorLine {
  std::vector<std::string> words;
  CommandAction action;
  const char* hexFile;
  const char* ttyPath;
  const char* saveImage;
  bool readNVR;
  bool readLockBits;
};

// The one operand lands in `hexFile` for a check and in `ttyPath` for a chip read, and the other
// pointer stays null. The two read options do not exclude each other: together they give a single
// ReadChip action with both flags set.
TEST(CommandLine, OperatorCommandsTakeTheirOneOperand) {
  const std::vector<OperatorLine> rows = {
      {{"--check", "fw.hex"}, CommandAction::Check, "fw.hex", nullptr, nullptr, false, false},
      {{"fw.hex", "--check", "--save-image", "fw.bin"},
       CommandAction::Check,
       "fw.hex",
       nullptr,
       "fw.bin",
       false,
       false},
      {{"--save-image=fw.bin", "fw.hex", "tty"},
       CommandAction::Flash,
       "fw.hex",
       "tty",
       "fw.bin",
       false,
       false},
      {{"--read-nvr", "/dev/ttyS0"},
       CommandAction::ReadChip,
       nullptr,
       "/dev/ttyS0",
       nullptr,
       true,
       false},
      {{"tty", "--read-lock-bits", "--reset-line", "GPIO22"},
       CommandAction::ReadChip,
       nullptr,
       "tty",
       nullptr,
       false,
       true},
      {{"--read-lock-bits", "--read-nvr", "tty"},
       CommandAction::ReadChip,
       nullptr,
       "tty",
       nullptr,
       true,
       true},
  };
  for (const OperatorLine& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.words));
    const CommandLine line = parse(row.words);
    ASSERT_EQ(line.action, row.action) << line.error;
    EXPECT_STREQ(line.hexFile, row.hexFile);
    EXPECT_STREQ(line.ttyPath, row.ttyPath);
    EXPECT_STREQ(line.saveImage, row.saveImage);
    EXPECT_EQ(line.readNVR, row.readNVR);
    EXPECT_EQ(line.readLockBits, row.readLockBits);
  }
}

// A null `resultFile` means that --result was not given.
struct FitLine {
  std::vector<std::string> words;
  CommandAction action;
  bool restart;
  const char* resultFile;
};

// The options that fit more than one command, on each of them.
TEST(CommandLine, RestartAndResultGoWithTheCommandsTheyFit) {
  const std::vector<FitLine> rows = {
      {{"fw.hex", "tty"}, CommandAction::Flash, false, nullptr},
      {{"fw.hex", "tty", "--restart"}, CommandAction::Flash, true, nullptr},
      {{"--result", "r.json", "fw.hex", "tty"}, CommandAction::Flash, false, "r.json"},
      {{"--read-nvr", "--restart", "tty"}, CommandAction::ReadChip, true, nullptr},
      {{"--verify", "tty"}, CommandAction::Verify, false, nullptr},
      {{"tty", "--verify", "--result=r.json", "--reset-gpio", "5", "--keep-port-latency"},
       CommandAction::Verify,
       false,
       "r.json"},
      {{"--check", "--result", "r.json", "--save-image", "fw.bin", "fw.hex"},
       CommandAction::Check,
       false,
       "r.json"},
  };
  for (const FitLine& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.words));
    const CommandLine line = parse(row.words);
    ASSERT_EQ(line.action, row.action) << line.error;
    EXPECT_EQ(line.restart, row.restart);
    EXPECT_STREQ(line.resultFile, row.resultFile);
    // A verify line has a single operand, like a check, but it must be taken as the tty and not as
    // the HEX file.
    if (row.action == CommandAction::Verify) {
      EXPECT_STREQ(line.ttyPath, "tty");
    }
  }
}

// The words that select a command and are complete on their own. With nothing else wrong in them,
// a refusal can only come from the option added to them.
struct CommandWords {
  std::vector<std::string> words;
  CommandAction action;
};

// An option, with its value if it takes one, and what each command answers to it.
struct OptionFit {
  std::vector<std::string> words;
  // Per command of the test below, in its order: the refusal, or "" when taken.
  std::vector<std::string> errors;
};

// Every option that is not itself a command, on every command: taken, or
// refused in the command's own words.
TEST(CommandLine, EachOptionIsTakenOrRefusedByEachCommand) {
  // The order here is the order of every `errors` list below. The two read options share one
  // action but have a row each, because a refusal names the option that was given. Five commands
  // and eight options make forty lines.
  const std::vector<CommandWords> commands = {
      {{"fw.hex", "tty"}, CommandAction::Flash},
      {{"--check", "fw.hex"}, CommandAction::Check},
      {{"--read-nvr", "tty"}, CommandAction::ReadChip},
      {{"--read-lock-bits", "tty"}, CommandAction::ReadChip},
      {{"--verify", "tty"}, CommandAction::Verify},
  };
  // --check is the only command that gives this refusal, so the text holds its name already. The
  // two below begin with a space and are put behind the name of the command in question.
  const std::string noTty = "--check opens no tty and takes no reset line";
  const std::string noImage = " reads no HEX file: --save-image has no image to save";
  const std::string noBase = " reads no HEX file: --base has no image to compare with";
  const std::vector<OptionFit> options = {
      {{"--reset-gpio", "5"}, {"", noTty, "", "", ""}},
      {{"--reset-line", "GPIO22"}, {"", noTty, "", "", ""}},
      {{"--save-image", "fw.bin"},
       {"", "", "--read-nvr" + noImage, "--read-lock-bits" + noImage, "--verify" + noImage}},
      {{"--progress", "plain"}, {"", "", "", "", ""}},
      {{"--keep-port-latency"}, {"", noTty, "", "", ""}},
      // --verify restarts the chip at its end anyway.
      {{"--restart"},
       {"", noTty, "", "", "--verify always restarts the chip at its end: --restart adds nothing"}},
      {{"--result", "r.json"}, {"", "", "", "", ""}},
      {{"--base", "old.bin"},
       {"", "", "--read-nvr" + noBase, "--read-lock-bits" + noBase, "--verify" + noBase}},
  };
  for (const OptionFit& option : options) {
    // Checked before `errors` is indexed by command: a list that is too short would be read past
    // its end.
    ASSERT_EQ(option.errors.size(), commands.size());
    for (size_t i = 0; i < commands.size(); ++i) {
      // A copy, since the command's own words are needed again for the next option. The option
      // goes behind the operands, so it is also seen there.
      std::vector<std::string> words = commands[i].words;
      words.insert(words.end(), option.words.begin(), option.words.end());
      SCOPED_TRACE(testing::PrintToString(words));
      const CommandLine line = parse(words);
      EXPECT_EQ(line.error, option.errors[i]);
      // The empty text doubles as the mark for "taken": the command must then keep its own action.
      // With any other text the action must be Reject, as for "--check fw.hex --restart".
      EXPECT_EQ(line.action, option.errors[i].empty() ? commands[i].action : CommandAction::Reject);
    }
  }
}

// A flash draws the live style unless told otherwise, and of several --progress options the last
// one counts: none followed by live gives Live.
TEST(CommandLine, ProgressStyleIsChosenByName) {
  const std::vector<std::pair<std::vector<std::string>, ProgressStyle>> rows = {
      {{"fw.hex", "tty"}, ProgressStyle::Live},
      {{"--progress=plain", "fw.hex", "tty"}, ProgressStyle::Plain},
      {{"fw.hex", "tty", "--progress", "none"}, ProgressStyle::None},
      {{"--progress=none", "--progress=live", "fw.hex", "tty"}, ProgressStyle::Live},
  };
  for (const auto& [words, style] : rows) {
    SCOPED_TRACE(testing::PrintToString(words));
    const CommandLine line = parse(words);
    ASSERT_EQ(line.action, CommandAction::Flash) << line.error;
    EXPECT_EQ(line.progress, style);
  }
  // A check answers with its summary alone unless a status line is asked for.
  EXPECT_EQ(parse({"--check", "fw.hex"}).progress, ProgressStyle::None);
  // The quiet default of a check gives way to a style that is asked for.
  EXPECT_EQ(parse({"--check", "--progress=live", "fw.hex"}).progress, ProgressStyle::Live);
  // The names are matched exactly: a capital letter, an empty value and an unknown name are all
  // refused.
  for (const char* bad : {"--progress=Plain", "--progress=", "--progress=bar"}) {
    const CommandLine line = parse({bad, "fw.hex", "tty"});
    EXPECT_EQ(line.action, CommandAction::Reject) << bad;
    // Steps over the 11 characters of "--progress=" to reach the value the message must quote:
    // "Plain" for the first, nothing for the second.
    EXPECT_EQ(line.error, std::string("--progress needs live, plain or none, not '") +
                              (bad + strlen("--progress=")) + "'");
  }
}

// Only the action is expected here: the test is about which answer a line gets, not about its
// wording.
struct Answered {
  std::vector<std::string> words;
  CommandAction action;
};

// --help and --version act where they stand: what follows them is not
// looked at, what comes before is.
TEST(CommandLine, HelpVersionAndMissingPaths) {
  // The order decides between "--help --dry-run", which is answered, and "--dry-run --help", which
  // is refused. Behind "--" the word --help is a third path and so is refused, while a second "--"
  // is an ordinary path: "fw.hex -- --" has both its paths and flashes. "--reset-gpio 534 fw.hex"
  // has only one path, as 534 is the option's value, and gets the usage. "--vers" is long enough
  // to tell --version from --verify.
  const std::vector<Answered> rows = {
      {{"-h"}, CommandAction::ShowHelp},
      {{"fw.hex", "tty", "--help"}, CommandAction::ShowHelp},
      {{"--help", "--dry-run"}, CommandAction::ShowHelp},
      {{"--dry-run", "--help"}, CommandAction::Reject},
      {{"-V"}, CommandAction::ShowVersion},
      {{"--vers", "fw.hex", "tty"}, CommandAction::ShowVersion},
      {{"fw.hex", "tty", "--", "--help"}, CommandAction::Reject},
      {{}, CommandAction::ShowUsage},
      {{"fw.hex"}, CommandAction::ShowUsage},
      {{"--reset-gpio", "534", "fw.hex"}, CommandAction::ShowUsage},
      {{"fw.hex", "--", "--"}, CommandAction::Flash},
      {{"--", "fw.hex"}, CommandAction::ShowUsage},
  };
  for (const Answered& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.words));
    const CommandLine line = parse(row.words);
    EXPECT_EQ(line.action, row.action);
    // An answer is printed with no progress shown, so with no wipe before it.
    if (row.action == CommandAction::ShowHelp || row.action == CommandAction::ShowVersion) {
      EXPECT_EQ(line.progress, ProgressStyle::None);
    }
  }
}

TEST(CommandLine, KeepPortLatencyIsOffUnlessGiven) {
  EXPECT_FALSE(parse({"fw.hex", "tty"}).keepPortLatency);
  // The type is spelled out on the first list because the range's element type is deduced from it;
  // the bare braces of the second are then converted to it. The second line uses a shortened
  // option name.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--keep-port-latency", "fw.hex", "tty"},
        {"fw.hex", "tty", "--keep-port"}}) {
    const CommandLine line = parse(words);
    EXPECT_EQ(line.action, CommandAction::Flash) << line.error;
    EXPECT_TRUE(line.keepPortLatency);
    // The option takes no value, so it must not use up a word: both paths are still found,
    // wherever it stands.
    EXPECT_STREQ(line.ttyPath, "tty");
  }
  EXPECT_EQ(parse({"fw.hex", "tty", "--keep-port-latency=no"}).error,
            "option '--keep-port-latency' takes no value");
}

// The program name is handed to these functions and appears as given, so "./uf" is expected here
// and not kProgram.
TEST(CommandLine, TextsNameTheProgramAsCalled) {
  EXPECT_EQ(usageText("./uf"), "Usage ./uf hexFile /dev/ttyPath\n");
  // A refusal is two lines: the program with the error, then the same usage line, with
  // "[options]", that opens the help. The bare usage text above leaves "[options]" out.
  EXPECT_EQ(rejectionText("./uf", "unknown option '-x'"),
            "./uf: unknown option '-x'\nUsage ./uf [options] hexFile /dev/ttyPath\n");
  const std::string help = helpText("./uf");
  // Takes the first line with its newline. If there were no newline, npos + 1 would wrap to 0 and
  // the empty result would fail the comparison.
  EXPECT_EQ(help.substr(0, help.find('\n') + 1), "Usage ./uf [options] hexFile /dev/ttyPath\n");
  // Only the presence of each option is checked, so the help can be reworded or reordered without
  // touching this test as long as these spellings stay.
  for (const char* option :
       {"--reset-gpio N", "--reset-line LINE", "--progress STYLE", "--keep-port-latency",
        "--restart", "--result FILE", "--base FILE", "--verify", "-h, --help", "-V, --version"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
}

}  // namespace
