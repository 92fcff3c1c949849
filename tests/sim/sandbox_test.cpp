/*
 * Runs the real flashing tool, or a shell in its place, inside the sandbox and checks the exit
 * status, the output and the report of key=value results; further tests call the option parser
 * directly. SandboxTest writes a small HEX image to a scratch directory, and its run() starts the
 * sandbox and returns a SandboxRun with what was kept. The tests then look at GPIO export and
 * direction, the flash contents, and signals sent in mid-run. Each test that starts the sandbox
 * skips itself where there is none, and does so before it judges the first result.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/chip/commands.h"
#include "sim/sandbox/sandbox_options.h"
#include "support/sandbox_runner.h"
#include "support/temp_dir.h"

namespace sim {
namespace {

constexpr size_t kImageRecords = 256;  // 4 KB of data: two sectors programmed

using testing_support::readText;
using testing_support::SandboxRun;
using testing_support::writeText;

// An Intel HEX file with `records` data records of 16 bytes from address 0.
std::string hexImage(size_t records) {
  std::string text;
  char line[64];
  for (size_t r = 0; r < records; ++r) {
    // The format below has room for four hex digits, so addresses stay right up to 4096 records;
    // the next one would start at 0x10000 and need five.
    const unsigned address = static_cast<unsigned>(r * 16);
    // The checksum covers the length byte 0x10, both address bytes and the data. The record type
    // is 00 and adds nothing.
    unsigned sum = 16 + (address >> 8) + (address & 0xFF);
    int n = snprintf(line, sizeof line, ":10%04X00", address);
    for (unsigned i = 0; i < 16; ++i) {
      // A pattern that starts 00 07 0E at address 0, the bytes the flash comparison below looks
      // for.
      const unsigned byte = (address + i * 7) & 0xFF;
      sum += byte;
      n += snprintf(line + n, sizeof line - n, "%02X", byte);
    }
    // The checksum is the two's complement of the sum's low byte. Record 0 sums to 16 + 840 = 856
    // = 0x358, so it ends in 0x100 - 0x58 = 0xA8. The outer mask turns 0x100 into 00 when the low
    // byte is zero. A whole line takes 9 + 32 + 3 = 44 characters and fits the buffer.
    snprintf(line + n, sizeof line - n, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    text += line;
  }
  // The end-of-file record, which has no data and a fixed checksum.
  return text + ":00000001FF\n";
}

// Fixture that gives a test its own scratch directory with the HEX image in it. The files a test
// names through path() share that directory, so a test can pass one run's output to the next.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running with an empty dir_.
    ASSERT_TRUE(scratch_.ok());
    dir_ = scratch_.path();
    hexFile_ = path("image.hex");
    writeText(hexFile_, hexImage(kImageRecords));
  }

  std::string path(const char* name) const { return dir_ + "/" + name; }

  // Runs the sandbox with `args` (its options and the tool's arguments) and
  // a report; stdout and stderr, its own and the tool's, are kept.
  SandboxRun run(std::vector<std::string> args) {
    testing_support::SandboxCall call;
    // The same path for each run of a test, so read what you need through the returned SandboxRun,
    // not from the file after a later run.
    call.reportPath = path("report");
    call.args = std::move(args);
    call.environment = {{"UARTFLASH", UARTFLASH_BINARY}};
    return testing_support::runSandbox(call);
  }

  testing_support::TempDir scratch_{"uartflash-sandbox"};
  std::string dir_;
  std::string hexFile_;
};

// The tool writes the number to export and reads the direction file at
// once; the line must be there by then. A shell does exactly that pair of
// calls: one write of "22", then an open and read of the direction file.
TEST_F(SandboxTest, ExportedLineExistsBeforeTheNextRead) {
  // Each step of the script has an exit code of its own, 3 to 8, so the status in a failure
  // message names the check that broke.
  const std::string script = path("export.sh");
  writeText(script,
            "test -e /sys/class/gpio/gpio22 && exit 3\n"
            "printf 22 > /sys/class/gpio/export || exit 4\n"
            "read direction < /sys/class/gpio/gpio22/direction || exit 5\n"
            "test \"$direction\" = in || exit 6\n"
            "test -p /sys/class/gpio/gpio22/value || exit 7\n"
            // The tty argument is the link, which leads to the chip's pty.
            "test \"$1\" = \"" +
                path("tty") + "\" && test -c \"$1\" || exit 8\n");
  // A line that appears too late is a matter of timing and may go unnoticed in one run, hence
  // twenty.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    // The shell takes the tool's place and the script that of the HEX file; the tty path follows
    // it as the script's first argument.
    const SandboxRun r =
        run({"--gpio=unexported", "--tty-link", path("tty"), "--tool", "/bin/sh", "--", script});
    SKIP_WITHOUT_SANDBOX(r);
    // A fatal check, so the first bad run ends the loop and the others don't repeat its message.
    ASSERT_EQ(r.status, 0) << r.wholeErr();
    EXPECT_EQ(r.value("export"), "22");
    // is_symlink looks at the link itself, so a link left dangling after the pty is gone would
    // still be found.
    EXPECT_FALSE(std::filesystem::is_symlink(path("tty"))) << "the link outlived the run";
  }
}

// One starting state of the GPIO line with what the tool must do about it. An empty string means
// that nothing was written to that file.
struct GpioCase {
  const char* gpio;
  int status;
  const char* exported;    // what the tool wrote to export
  const char* unexported;  // ... and to unexport
  const char* direction;
};

// GoogleTest finds this by argument-dependent lookup and prints the state's name in failure
// messages in place of the struct's raw bytes.
void PrintTo(const GpioCase& c, std::ostream* os) {
  *os << c.gpio;
}

// SandboxTest is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class SandboxGpioTest : public SandboxTest, public ::testing::WithParamInterface<GpioCase> {};

// Flashes the image once per GPIO state. A line that was exported beforehand must be neither
// exported nor unexported by the tool, while one the tool exported itself must be given back.
TEST_P(SandboxGpioTest, RealToolSeesTheLineAsSet) {
  const GpioCase& c = GetParam();
  const SandboxRun r = run({std::string("--gpio=") + c.gpio, "--", hexFile_});
  SKIP_WITHOUT_SANDBOX(r);
  EXPECT_EQ(r.status, c.status) << r.wholeErr();
  // The report must agree with the status that the sandbox itself returned.
  EXPECT_EQ(r.value("exit_status"), std::to_string(c.status));
  EXPECT_EQ(r.value("export"), c.exported);
  EXPECT_EQ(r.value("unexport"), c.unexported);
  EXPECT_EQ(r.value("direction"), c.direction);
  // Nothing may still have the tty open once the tool has ended.
  EXPECT_EQ(r.value("tty_holders_after_exit"), "0");
  if (c.status == 0) {
    EXPECT_EQ(r.value("resets"), "1");
    EXPECT_EQ(r.value("crc_passed"), "1");
  } else {
    // The message starts with the tool's path as it was started, then names the line it could not
    // get.
    EXPECT_NE(
        r.wholeErr().find(std::string(UARTFLASH_BINARY) + ": GPIO: unable to export GPIO 22. "),
        std::string::npos)
        << r.wholeErr();
    // Without the line the tool cannot pulse reset, so the chip must have seen none.
    EXPECT_EQ(r.value("resets"), "0");
  }
}

INSTANTIATE_TEST_SUITE_P(States, SandboxGpioTest,
                         // A line found exported is put back as found: an output at 0.
                         ::testing::Values(GpioCase{"exported", 0, "", "", "low"},
                                           GpioCase{"unexported", 0, "22", "22", "high"},
                                           GpioCase{"no-export", 1, "", "", ""}),
                         [](const auto& info) {
                           std::string name = info.param.gpio;
                           // Parameter names in GoogleTest may hold letters, digits and
                           // underscores, so "no-export" becomes "noexport".
                           std::erase(name, '-');
                           return name;
                         });

// Three runs flash the same image. The first dumps the flash, the second compares against that
// dump, and the third against a copy with one bit changed.
TEST_F(SandboxTest, ComparesTheFlashWithAnImage) {
  const SandboxRun first = run({"--dump-flash", path("flash.bin"), "--", hexFile_});
  SKIP_WITHOUT_SANDBOX(first);
  ASSERT_EQ(first.status, 0) << first.wholeErr();
  std::string image = readText(path("flash.bin"));
  // The dump is the whole flash, though the image fills just 4 KB of it. The check also makes the
  // index 0x1234 below valid.
  ASSERT_EQ(image.size(), kFlashSize);
  // The length is given because the text starts with a zero byte, at which a plain C string would
  // end.
  EXPECT_EQ(image.substr(0, 3), std::string("\x00\x07\x0e", 3));

  const SandboxRun same = run({"--expect-bin", path("flash.bin"), "--", hexFile_});
  EXPECT_EQ(same.value("flash_matches"), "1");
  EXPECT_NE(same.wholeErr().find("; flash matches image\n"), std::string::npos) << same.wholeErr();

  // Flipping a bit makes a difference whatever the byte was. 0x1234 is 4660, past the 4096 bytes
  // of the image, so the comparison must reach beyond the data that was flashed.
  image[0x1234] ^= 0x01;
  writeText(path("other.bin"), image);
  const SandboxRun other = run({"--expect-bin", path("other.bin"), "--", hexFile_});
  // A mismatch is reported but leaves the exit status alone, so a caller has to read
  // flash_matches.
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.value("flash_matches"), "0");
  EXPECT_EQ(other.value("flash_first_difference"), "0x01234");
  EXPECT_NE(other.wholeErr().find("; flash differs from image at 0x01234\n"), std::string::npos)
      << other.wholeErr();
}

// One rule for sending a signal, with the extra sandbox options it needs. The name becomes the
// test's name and has to be alphanumeric.
struct SignalCase {
  const char* name;
  std::vector<std::string> options;
  const char* rule;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << c.name;
}

class SandboxSignalTest : public SandboxTest, public ::testing::WithParamInterface<SignalCase> {};

// Each rule stops the run part way: the tool unwinds, gives the line back
// and fails, and the chip never gets to its CRC check.
TEST_P(SandboxSignalTest, StopsTheToolWhenTheEventComes) {
  const SignalCase& c = GetParam();
  // A copy, since the parameter is const and the rule and the file have yet to be added behind its
  // options.
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"--signal", c.rule, "--", hexFile_});
  const SandboxRun r = run(args);
  SKIP_WITHOUT_SANDBOX(r);
  // Status 1 shows that the tool caught the signal and exited by itself.
  EXPECT_EQ(r.status, 1) << r.wholeErr();
  // The rule comes back as it was written, so "TERM:reset=1" doesn't turn into SIGTERM.
  EXPECT_EQ(r.value("signals_sent"), c.rule);
  EXPECT_EQ(r.value("crc_checks"), "0");
  // A full run erases 64 sectors, so a smaller number shows that the signal came before the
  // erasing was done.
  EXPECT_LT(std::stoi(r.value("erase_commands")), 64);
  EXPECT_EQ(r.value("unexport"), "22");
  EXPECT_NE(r.wholeErr().find(std::string("(sent ") + c.rule + ")"), std::string::npos)
      << r.wholeErr();
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SandboxSignalTest,
    ::testing::Values(SignalCase{"ThirdErase", {}, "SIGINT:frame=erase:3"},
                      SignalCase{"FirstReset", {}, "TERM:reset=1"},
                      // 64 erases of 50 ms each keep the tool busy well past the signal.
                      SignalCase{"AfterTime", {"--erase-busy-us=50000"}, "SIGTERM:ms=300"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SandboxOptions, SplitsOwnChipAndToolArguments) {
  // Mixes the two ways to give a value, as the next word and after an equals sign. What follows
  // the bare "--" is the HEX file and then the tool's own arguments.
  const std::vector<std::string> args = {"--gpio",
                                         "exported",
                                         "--gpio-line=534",
                                         "--erase-busy-us=7",
                                         "--signal=SIGINT:frame=0x0b:3",
                                         "--fault",
                                         "crc:noanswer:1",
                                         "--tty-link",
                                         "/tmp/t",
                                         "--signal=QUIT:reset=2",
                                         "--second-run=frame=sram:7",
                                         "--value-file=full",
                                         "--tty-exclusive",
                                         "--tty-flags=ixoff,cstopb",
                                         "--tty-holder=reader",
                                         "--kernel-console",
                                         "--",
                                         "a.hex",
                                         "--extra"};
  SandboxOptions o;
  std::string error;
  ASSERT_TRUE(parseSandboxOptions(args, o, error)) << error;
  EXPECT_EQ(o.gpio, GpioState::Exported);
  EXPECT_EQ(o.gpioLine, 534u);
  EXPECT_EQ(o.sim.chip.eraseBusyUs, 7u);
  // Fatal, as are the other size checks here, because the next lines index into the vector.
  ASSERT_EQ(o.sim.chip.faults.size(), 1u);
  EXPECT_EQ(o.sim.chip.faults[0].command, kCmdCrc);
  EXPECT_EQ(o.sim.link, "/tmp/t");
  ASSERT_EQ(o.signals.size(), 2u);
  EXPECT_EQ(o.signals[0].signal, SIGINT);
  EXPECT_EQ(o.signals[0].when, SignalWhen::Frame);
  // The rule said frame=0x0b: a command may be given as a number as well as by name, like sram
  // below.
  EXPECT_EQ(o.signals[0].command, kCmdErase);
  EXPECT_EQ(o.signals[0].count, 3);
  EXPECT_EQ(o.signals[1].signal, SIGQUIT);
  EXPECT_EQ(o.signals[1].when, SignalWhen::Reset);
  EXPECT_EQ(o.signals[1].count, 2);
  ASSERT_EQ(o.secondRuns.size(), 1u);
  // A second run is started, not signalled, so its rule has an event and a count but signal 0.
  EXPECT_EQ(o.secondRuns[0].signal, 0);
  EXPECT_EQ(o.secondRuns[0].when, SignalWhen::Frame);
  EXPECT_EQ(o.secondRuns[0].command, kCmdWriteSram);
  EXPECT_EQ(o.secondRuns[0].count, 7);
  EXPECT_EQ(o.value, ValueFile::Full);
  EXPECT_TRUE(o.ttyExclusive);
  EXPECT_EQ(o.ttyFlags, "ixoff,cstopb");
  EXPECT_EQ(o.ttyHolder, TtyHolder::Reader);
  EXPECT_TRUE(o.kernelConsole);
  EXPECT_EQ(o.hexFile, "a.hex");
  EXPECT_EQ(o.toolArgs, std::vector<std::string>{"--extra"});
}

TEST(SandboxOptions, CommandTakesEveryWordAfterTheOptions) {
  // --command is a switch without a value: parsing goes on to --initial-flash after it. Words
  // behind "--" are taken as they stand, so --gpio=x reaches the command, though as a sandbox
  // option it would be refused.
  const std::vector<std::string> args = {"--tty-link",      "/tmp/t", "--command",
                                         "--initial-flash", "f.bin",  "--",
                                         "/bin/sh",         "-c",     "--gpio=x"};
  SandboxOptions o;
  std::string error;
  ASSERT_TRUE(parseSandboxOptions(args, o, error)) << error;
  EXPECT_EQ(o.command, (std::vector<std::string>{"/bin/sh", "-c", "--gpio=x"}));
  EXPECT_EQ(o.initialFlash, "f.bin");
  EXPECT_EQ(o.hexFile, "");
}

TEST(SandboxOptions, RefusesWhatItCannotDo) {
  // Besides unknown names and values, these cover a frame rule without its count, a count of 0
  // where counting starts at 1, a signal name in --second-run, a second --second-run, and calls
  // that lack the HEX file, the tool or the command.
  const std::vector<std::vector<std::string>> bad = {
      {"--gpio=maybe", "a.hex"},
      {"--gpio-line=-1", "a.hex"},
      {"--gpio-line", "GPIO22", "a.hex"},
      {"--signal", "SIGKILL:ms=1", "a.hex"},
      {"--signal=INT:frame=erase", "a.hex"},
      {"--signal=INT:reset=0", "a.hex"},
      {"--signal=INT:soon", "a.hex"},
      {"--second-run=SIGINT:ms=5", "a.hex"},
      {"--second-run=ms=5", "--second-run=ms=6", "a.hex"},
      {"--reset-fifo=/tmp/f", "a.hex"},
      {"--no-such-option", "a.hex"},
      {"--tty", "/dev/ttyS1", "a.hex"},  // the board's, and no short --tty-link
      {"--gpio=exported"},
      {"--tool"},
      {"--value-file=pipe", "a.hex"},
      {"--tty-flags=rtscts", "a.hex"},
      {"--tty-holder=flock", "a.hex"},
      {"--command", "--", "/bin/true"},  // no --tty-link for the command to use
      {"--tty-link=/tmp/t", "--command"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(testing::PrintToString(args));
    // Fresh for each case, so that nothing set by the case before can influence the next.
    SandboxOptions o;
    std::string error;
    EXPECT_FALSE(parseSandboxOptions(args, o, error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace sim
