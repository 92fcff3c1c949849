/*
 * Checks the two parsers behind the simulator's command line: parseFault for a single fault
 * description and parseSimOptions for the whole argument list. Both return whether they succeeded,
 * filling the caller's structure or an error text, and the fault texts reach the first through the
 * second's --fault option. The tables pair an input with the exact fields it must yield, or with a
 * piece of the message it must cause. Defaults are checked too, by leaving options and trailing
 * fields out.
 */
#include "sim/chip/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim {
namespace {

// One fault text and the fields it must parse to. Where the text stops early, the row holds the
// defaults: a count of 1 and a delay of 600 ms.
struct GoodFault {
  const char* text;
  uint8_t command;
  FaultKind kind;
  int first;
  int count;
  uint32_t lateMs;
};

TEST(SimOptionsFault, ParsesCodesNamesAndOptionalFields) {
  // The fields are CMD:KIND:FIRST, then optionally COUNT and LATEMS. CMD is a hex code, with or
  // without 0x, or a command's name, so 0b and erase both give 0x0B. A COUNT of 0 is accepted and
  // kept as 0.
  const std::vector<GoodFault> cases = {
      {"0b:noanswer:3", 0x0B, FaultKind::NoAnswer, 3, 1, 600},
      {"erase:short:1:0", 0x0B, FaultKind::Short, 1, 0, 600},
      {"7f:stuckbusy:10:2", 0x7F, FaultKind::StuckBusy, 10, 2, 600},
      {"crc:late:1:1:1500", 0xC3, FaultKind::Late, 1, 1, 1500},
      {"0xAC:corrupt:2", 0xAC, FaultKind::Corrupt, 2, 1, 600},
      {"flash-from-SRAM:extra:5", 0x20, FaultKind::Extra, 5, 1, 600},
      {"continue:extra:1", 0x80, FaultKind::Extra, 1, 1, 600},
      {"writenvr:noanswer:1", 0xFE, FaultKind::NoAnswer, 1, 1, 600},
      {"erase:hangup:3", 0x0B, FaultKind::HangUp, 3, 1, 600},
  };
  for (const GoodFault& c : cases) {
    // A new Fault for each row keeps a value parsed from one text from passing as the default of
    // the next.
    Fault f;
    std::string error;
    ASSERT_TRUE(parseFault(c.text, f, error)) << c.text << ": " << error;
    EXPECT_EQ(f.command, c.command) << c.text;
    EXPECT_EQ(f.kind, c.kind) << c.text;
    EXPECT_EQ(f.first, c.first) << c.text;
    EXPECT_EQ(f.count, c.count) << c.text;
    EXPECT_EQ(f.lateMs, c.lateMs) << c.text;
  }
}

TEST(SimOptionsFault, RejectsBadFieldsWithAMessageNamingThem) {
  // FIRST counts from 1, so 0 is refused. Codes are hex, which makes 100 the value 0x100, too
  // large for the one-byte command. 99999999999 is beyond the 4294967295 that the 32-bit delay can
  // hold.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"erase:late", "expected CMD:KIND:FIRST"},
      {"erase:late:1:1:1:1", "expected CMD:KIND:FIRST"},
      {"wipe:late:1", "unknown command wipe"},
      {"100:late:1", "unknown command 100"},
      {"erase:slow:1", "unknown kind slow"},
      {"erase:late:0", "FIRST"},
      {"erase:late:x", "FIRST"},
      {"erase:late:1:-1", "COUNT"},
      {"erase:late:1:1:99999999999", "LATEMS"},
  };
  for (const auto& [text, message] : cases) {
    Fault f;
    std::string error;
    EXPECT_FALSE(parseFault(text, f, error)) << text;
    EXPECT_NE(error.find(message), std::string::npos) << text << ": " << error;
  }
}

TEST(SimOptionsLine, FillsTheConfigurationFromACommandLine) {
  // Mixes the two ways to give a value, as the next argument and after an equals sign. The hex
  // bytes may be run together or parted by spaces or commas: "00 ff,5a" gives three bytes and
  // "0102" two.
  const std::vector<std::string> args = {"--link",
                                         "/tmp/tty",
                                         "--reset-fifo=/tmp/value",
                                         "--erase-busy-us",
                                         "2000",
                                         "--program-busy-us=300",
                                         "--crc-busy-us",
                                         "5",
                                         "--silent-enables",
                                         "2",
                                         "--crc-failures",
                                         "1",
                                         "--garbage-after-reset",
                                         "00 ff,5a",
                                         "--nvr",
                                         "0102",
                                         "--lock-bits=a5",
                                         "--fault",
                                         "state:late:2",
                                         "--fault",
                                         "erase:noanswer:1:0",
                                         "--dump-flash",
                                         "/tmp/flash",
                                         "--report",
                                         "/tmp/rep"};
  SimOptions o;
  std::string error;
  ASSERT_TRUE(parseSimOptions(args, o, error)) << error;
  EXPECT_EQ(o.link, "/tmp/tty");
  EXPECT_EQ(o.resetFifo, "/tmp/value");
  EXPECT_EQ(o.dumpFlash, "/tmp/flash");
  EXPECT_EQ(o.report, "/tmp/rep");
  EXPECT_EQ(o.chip.eraseBusyUs, 2000u);
  EXPECT_EQ(o.chip.programBusyUs, 300u);
  EXPECT_EQ(o.chip.crcBusyUs, 5u);
  EXPECT_EQ(o.chip.silentEnables, 2);
  EXPECT_EQ(o.chip.crcFailures, 1);
  EXPECT_EQ(o.chip.garbageAfterReset, (std::vector<uint8_t>{0x00, 0xFF, 0x5A}));
  EXPECT_EQ(o.chip.nvr, (std::vector<uint8_t>{0x01, 0x02}));
  EXPECT_EQ(o.chip.lockBits, (std::vector<uint8_t>{0xA5}));
  // An assertion that stops the test here, because the lines below index the list.
  ASSERT_EQ(o.chip.faults.size(), 2u);
  // Repeated --fault options add up in the order given: state, which is 0x7F, comes first, and the
  // erase entry second, with its explicit count of 0 in place of the default 1.
  EXPECT_EQ(o.chip.faults[0].command, 0x7F);
  EXPECT_EQ(o.chip.faults[1].count, 0);
  EXPECT_FALSE(o.help);
}

// A chip on a board: a tty device of its own and a reset line read from the
// kernel's GPIO summary.
TEST(SimOptionsLine, TakesTheBoardsTtyAndResetLine) {
  // Neither --link nor --reset-fifo appears here, since the parser refuses them beside --tty and
  // --follow-gpio.
  const std::vector<std::string> args = {
      "--tty",          "/dev/ttyS1", "--follow-gpio=2042", "--gpio-summary", "/tmp/gpio",
      "--crc-failures", "1",          "--flash-store",      "/dev/vdb"};
  SimOptions o;
  std::string error;
  ASSERT_TRUE(parseSimOptions(args, o, error)) << error;
  EXPECT_EQ(o.tty, "/dev/ttyS1");
  EXPECT_EQ(o.followGpio, 2042u);
  EXPECT_EQ(o.gpioSummary, "/tmp/gpio");
  EXPECT_EQ(o.flashStore, "/dev/vdb");
  EXPECT_EQ(o.chip.crcFailures, 1);
  EXPECT_TRUE(o.link.empty());

  SimOptions defaults;
  // GPIO 0 is a valid line number and must not be taken for an option left out. The same call
  // shows the summary path used when none is given.
  ASSERT_TRUE(parseSimOptions(std::vector<std::string>{"--follow-gpio", "0"}, defaults, error));
  EXPECT_EQ(defaults.followGpio, 0u);
  EXPECT_EQ(defaults.gpioSummary, "/sys/kernel/debug/gpio");
  EXPECT_TRUE(defaults.tty.empty());
}

TEST(SimOptionsLine, ReportsWhatIsWrong) {
  // An option must be spelled in full: --rep is not taken as short for --report. "0f0" fails for
  // its odd number of digits, the lock bits for being ten bytes where nine fit, and an empty value
  // after the equals sign counts as no value. The last two rows are options that are valid alone
  // but exclude each other.
  const std::vector<std::pair<std::vector<std::string>, const char*>> cases = {
      {{"--speed", "9"}, "unknown option --speed"},
      {{"--rep", "/tmp/r"}, "unknown option --rep"},
      {{"--erase-busy-us"}, "--erase-busy-us needs a value"},
      {{"--erase-busy-us", "-5"}, "--erase-busy-us: not a number"},
      {{"--silent-enables", "two"}, "--silent-enables: not a count"},
      {{"--garbage-after-reset", "0f0"}, "not hex bytes: 0f0"},
      {{"--garbage-after-reset", "zz"}, "not hex bytes: zz"},
      {{"--lock-bits", "00 11 22 33 44 55 66 77 88 99"}, "--lock-bits: not up to 9 hex bytes"},
      {{"--nvr", "0g"}, "--nvr: not up to 256 hex bytes: 0g"},
      {{"--fault", "erase"}, "--fault erase: expected"},
      {{"--help=yes"}, "--help takes no value"},
      {{"tty"}, "unexpected argument tty"},
      {{"--tty"}, "--tty needs a value"},
      {{"--tty="}, "--tty needs a value"},
      {{"--follow-gpio", "GPIO22"}, "--follow-gpio: not a GPIO number: GPIO22"},
      {{"--follow-gpio", "-1"}, "--follow-gpio: not a GPIO number"},
      {{"--tty", "/dev/ttyS1", "--link", "/tmp/tty"}, "--link names a pseudo-terminal"},
      {{"--follow-gpio", "2042", "--reset-fifo", "/tmp/v"}, "--follow-gpio and --reset-fifo"},
  };
  for (const auto& [args, message] : cases) {
    SimOptions o;
    std::string error;
    EXPECT_FALSE(parseSimOptions(args, o, error)) << message;
    // Looks for a part of the message only, so a row fixes the option and the reason but leaves
    // the rest of the wording free.
    EXPECT_NE(error.find(message), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace sim
