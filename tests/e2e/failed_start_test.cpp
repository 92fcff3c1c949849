// Runs that cannot get going: a chip that never answers, a tty that cannot
// be used, a reset line that cannot be exported. None of them is retried:
// the run ends with its one message, "Failed" and exit status 1, the reset
// line is given back when the run took it, and no run leaves the chip held in
// reset. A run without its tty does not touch the reset line at all.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/capture.h"
#include "support/pseudo_terminal.h"

namespace e2e {
namespace {

const std::string kLineStart = "\r  0.00% Sector  0/63 addr=0x000000 ";
const std::string kReading = kLineStart + "Reading hex-file ";
const std::string kFailed = kLineStart + "Failed";

std::string wipeOf(const std::string& line) {
  return testing_support::wipe(line.size());
}

// What the tool gets as its tty. Linked: the chip's pty under a known name
// (so that the message can name it); OwnStdin: that, and the tool's
// standard input is the same pty; OwnControlling: a pty of the test's own,
// the controlling terminal of the tool's session, with the tool's standard
// descriptors elsewhere.
enum class Tty {
  ChipPty,
  Missing,
  Directory,
  RegularFile,
  MissingWithEscapes,
  Ptmx,
  Linked,
  OwnStdin,
  OwnControlling
};

struct StartFailure {
  const char* name;
  std::vector<std::string> options;
  Tty tty;
  std::string out;    // the tool's whole standard output
  std::string err;    // the tool's standard error; "@" stands for the tty's path
  const char* taken;  // written to export, and to unexport at the end
  const char* direction;
  const char* resets;
  const char* frames;
  std::vector<std::string> toolArgs = {};  // after the tty
  const char* exclusiveAfter = "0";        // TIOCEXCL left on the chip's pty
  const char* shellFirst = nullptr;        // run by a shell before the tool is started
};

void PrintTo(const StartFailure& c, std::ostream* os) {
  *os << c.name;
}

// A bad tty: the line (already exported as an output by someone else) keeps
// its direction, and its value file sees no write.
StartFailure badTty(const char* name, Tty tty, const std::string& message) {
  return {name,
          {"--gpio=exported"},
          tty,
          kReading + wipeOf(kReading) + kFailed + "\n",
          wipeOf(kReading) + message + "\n",
          "",
          "out",
          "0",
          "0"};
}

const std::string kOwnTerminal =
    " is a terminal of this session (/dev/tty, /dev/ptmx or the tool's own standard input, output "
    "or error), not the chip's tty";
const std::string kInUse = "@: in use by another process";

// A reset line that cannot be taken or driven: its one message, prefixed
// with the program's name, after the wipe of the line that showed.
StartFailure gpioFails(const char* name, std::vector<std::string> options,
                       const std::string& message, const char* taken, const char* direction) {
  return {name,
          std::move(options),
          Tty::ChipPty,
          kReading + wipeOf(kReading) + kFailed + "\n",
          wipeOf(kReading) + UARTFLASH_BINARY + ": " + message + "\n",
          taken,
          direction,
          "0",
          "0"};
}

// The reset line's value file fails after "high" went to the direction file
// (which drives the line to 1): one line with the file and the reason, and
// the line left at 0 ("low") before it is unexported.
// The line was driven: the run ends with the line that says why and what
// the flash holds.
StartFailure valueFails(const char* name, const char* valueFile, const std::string& reason,
                        const std::string& closing) {
  StartFailure failure = gpioFails(name, {std::string("--value-file=") + valueFile},
                                   "/sys/class/gpio/gpio22/value: " + reason, "22", "low");
  failure.err += closing + ". The flash was not changed: nothing to undo.\n";
  return failure;
}

std::vector<StartFailure> startFailures() {
  const std::string enabling = kLineStart + "Enabling interface ";
  // Four descriptors: the standard ones and the tty; none left for the GPIO files.
  StartFailure descriptors = gpioFails(
      "DescriptorsRunOut", {}, "/sys/class/gpio/gpio22/direction: Too many open files", "", "");
  // Whatever the test runner left open in the low numbers would take the tty's.
  descriptors.shellFirst = "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-\nulimit -n 4";
  StartFailure exclusive = badTty("TtyHeldExclusively", Tty::Linked,
                                  "@: in use by another process (PID uartflash-sandb)");
  exclusive.options.push_back("--tty-exclusive");
  exclusive.exclusiveAfter = "1";
  // Without any lock: a process that keeps the tty open, one that reads it
  // (and would take the chip's answers), the kernel's console.
  StartFailure keptOpen = badTty("TtyKeptOpenByAnother", Tty::Linked, kInUse + " (PID tty-holder)");
  keptOpen.options.push_back("--tty-holder=open");
  StartFailure read = badTty("TtyReadByAnother", Tty::Linked, kInUse + " (PID tty-reader)");
  read.options.push_back("--tty-holder=reader");
  StartFailure console = badTty("TtyIsTheKernelsConsole", Tty::Linked,
                                "openTTY: @ is the kernel's console (console= on the kernel "
                                "command line): its messages would mix with the chip's answers");
  console.options.push_back("--kernel-console");
  // A chip device that is not there: sysfs is not touched.
  StartFailure chipMissing = gpioFails(
      "ChipDeviceMissing", {},
      "GPIO: cannot open GPIO chip /nonexistent/gpiochip0: No such file or directory.", "", "");
  chipMissing.toolArgs = {"--reset-line", "/nonexistent/gpiochip0:22"};
  return {
      // Ten enable attempts, one report after the last, no countdown. The
      // restart's stage is padded over the longer one before it.
      {"ChipNeverAnswers",
       {"--fault=enable:noanswer:1:0"},
       Tty::ChipPty,
       kReading + kLineStart + "Restarting chip  " + enabling + wipeOf(enabling) +
           "Response: <>\nExpected: <ac 53 aa 55>\n\n" + kFailed + "\n",
       wipeOf(enabling) + "The chip did not answer. The flash was not changed: nothing to undo.\n",
       "22",
       "high",
       "1",
       "10"},
      badTty("TtyMissing", Tty::Missing,
             "openTTY: An error occurred while opening tty @: No such file or directory"),
      // Never opened: only a tty is.
      badTty("TtyIsADirectory", Tty::Directory, "@ is not a tty: a directory"),
      badTty("TtyIsARegularFile", Tty::RegularFile, "@ is not a tty: a regular file"),
      // "@" stands for the path as the message quotes it.
      badTty("TtyPathWithEscapes", Tty::MissingWithEscapes,
             "openTTY: An error occurred while opening tty @: No such file or directory"),
      badTty("TtyIsPtmx", Tty::Ptmx, "openTTY: @" + kOwnTerminal),
      badTty("TtyIsOwnStandardInput", Tty::OwnStdin, "openTTY: @" + kOwnTerminal),
      exclusive,
      keptOpen,
      read,
      console,
      badTty("TtyIsTheSessionsControllingTerminal", Tty::OwnControlling,
             "openTTY: @ is the controlling terminal of this session, not the chip's tty"),
      descriptors,
      valueFails("ValueWritesFail", "full", "No space left on device", "The reset line failed"),
      valueFails("ValueCannotBeOpened", "directory", "Is a directory",
                 "The reset line could not be used"),
      // One message for the one refused export.
      gpioFails("GpioCannotBeExported", {"--gpio=no-export"},
                "GPIO: unable to export GPIO 22. /sys/class/gpio/export: No such file or "
                "directory; choose the reset line with --reset-gpio N or --reset-line LINE (see "
                "--help).",
                "", ""),
      chipMissing,
  };
}

class FailedStartTest : public E2eTest, public ::testing::WithParamInterface<StartFailure> {
 protected:
  // The path the tool gets in place of the chip's pty, made as the case asks.
  std::string badTtyPath(Tty tty) {
    switch (tty) {
      case Tty::MissingWithEscapes:
        return path("no-such-\x1b[2J-tty");
      case Tty::Ptmx:
        return "/dev/ptmx";
      case Tty::Linked:
      case Tty::OwnStdin:
        return path("tty");
      case Tty::OwnControlling:
        EXPECT_TRUE(ownTerminal_.ok());
        return ownTerminal_.slavePath();
      case Tty::Missing:
        return path("no-such-tty");
      case Tty::Directory:
        EXPECT_EQ(mkdir(path("a-directory").c_str(), 0755), 0);
        return path("a-directory");
      case Tty::RegularFile:
        writeFile(path("a-file"), "x", 1);
        return path("a-file");
      case Tty::ChipPty:
        break;
    }
    return "";
  }

  // The tool in a session of its own whose controlling terminal is `tty`
  // (setsid -c takes it from standard input), its standard input then
  // /dev/null and its output the sandbox's.
  std::string toolInSessionOf(const std::string& tty) const {
    const std::string script = path("tool-in-session");
    testing_support::writeText(script,
                               "#!/bin/sh\nexec setsid -w -c sh -c 'exec \"$0\" \"$1\" \"$2\" "
                               "</dev/null' '" +
                                   std::string(UARTFLASH_BINARY) + "' \"$1\" '" + tty + "' <'" +
                                   tty + "'\n",
                               true);
    return script;
  }

 private:
  testing_support::PseudoTerminal ownTerminal_;
};

TEST_P(FailedStartTest, EndsInFailedWithoutRetry) {
  const StartFailure& c = GetParam();
  std::vector<uint8_t> image;
  const std::string hex = makeHex(Converter::SrecCat, {{0, 4096}}, image);
  std::vector<std::string> options = withChipTimes(c.options);
  std::string err = c.err;
  if (c.tty != Tty::ChipPty) {
    const std::string tty = badTtyPath(c.tty);
    if (c.tty == Tty::Linked || c.tty == Tty::OwnStdin) {
      options.insert(options.end(), {"--tty-link", tty});
    } else {
      options.push_back("--tool");
      options.push_back(c.tty == Tty::OwnControlling ? toolInSessionOf(tty) : toolOnTty(tty));
    }
    if (c.tty == Tty::OwnStdin) {
      const std::string script = path("tool-reading-tty");
      testing_support::writeText(
          script, "#!/bin/sh\nexec '" + std::string(UARTFLASH_BINARY) + "' \"$@\" <\"$2\"\n", true);
      options.insert(options.end(), {"--tool", script});
    }
    const std::string shown = c.tty == Tty::MissingWithEscapes ? path("no-such-\\x1b[2J-tty") : tty;
    err.replace(err.find('@'), 1, shown);
  }
  if (c.shellFirst != nullptr) {
    const std::string script = path("tool-after-shell");
    testing_support::writeText(script,
                               "#!/bin/sh\n" + std::string(c.shellFirst) + "\nexec '" +
                                   std::string(UARTFLASH_BINARY) + "' \"$@\"\n",
                               true);
    options.insert(options.end(), {"--tool", script});
  }
  const SandboxRun r = run(options, hex, c.toolArgs);
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);

  EXPECT_EQ(r.status, 1) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.value("exit_status"), "1");
  EXPECT_EQ(r.out, c.out);
  // Whoever holds the tty is named, with a pid of the day.
  EXPECT_EQ(std::regex_replace(r.err, std::regex(" \\([0-9]+ ([^ )]+)\\)"), " (PID $1)"), err);
  EXPECT_EQ(r.value("export"), c.taken);
  EXPECT_EQ(r.value("unexport"), c.taken);
  EXPECT_EQ(r.value("direction"), c.direction);
  EXPECT_EQ(r.value("resets"), c.resets);
  EXPECT_EQ(r.value("frames"), c.frames);
  EXPECT_EQ(r.value("chip_in_reset"), "0");
  EXPECT_EQ(r.value("tty_holders_after_exit"), "0");
  EXPECT_EQ(r.value("tty_exclusive_after"), c.exclusiveAfter);
}

INSTANTIATE_TEST_SUITE_P(Starts, FailedStartTest, ::testing::ValuesIn(startFailures()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
