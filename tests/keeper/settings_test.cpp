// The settings file read as systemd's EnvironmentFile= reads it, strictly:
// what systemd takes is taken the same way, and what it would skip or a
// shell would expand is refused with the file and the line.

#include "keeper/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds small settings texts to parseSettings and compares what comes back: the filled Settings
// for texts it accepts, the exact error message for those it refuses. Both tables run against a
// fresh Settings and error string per row, so no row depends on another. The path passed in is
// just a label for the messages; the text comes from the row. splitWords, which cuts an options
// value into words, is tested apart, and readSettings is run last on a real file.
struct GoodCase {
  const char* name;
  const char* text;
  // Fields a row leaves out keep their defaults and are compared too, so a setting that leaks into
  // the wrong field fails the row.
  Settings expected;
};

// Inside double quotes a backslash is dropped before a quote, a dollar sign or another backslash,
// but kept before other characters: the file text \$HOME gives $HOME, while \n stays a backslash
// and an n. Inside single quotes the backslash in \$x stays as well.
TEST(Settings, ReadsValuesAsSystemdDoes) {
  const std::vector<GoodCase> cases = {
      {"plain values, comments and blank lines",
       "# the chip\n; also a comment\n\nUARTFLASH_TTY=/dev/ttyS1\n  UARTFLASH_RESET=22\n",
       {.tty = "/dev/ttyS1", .reset = "22"}},
      {"double quotes keep inner blanks; their escapes",
       "UARTFLASH_OPTIONS=\"--keep-port-latency  --x\"\n"
       "AFTER_FLASH=\"echo \\\"a\\\" \\$HOME \\\\ \\n\"\n",
       {.options = "--keep-port-latency  --x", .afterFlash = "echo \"a\" $HOME \\ \\n"}},
      {"single quotes take everything as it is",
       "BEFORE_FLASH='systemctl stop \"zwave gw\" \\$x'\n",
       {.beforeFlash = "systemctl stop \"zwave gw\" \\$x"}},
      {"nothing is expanded or run",
       "BEFORE_FLASH=$(reboot) `id` *\n",
       {.beforeFlash = "$(reboot) `id` *"}},
      {"unquoted: blanks around the value dropped, inner ones kept",
       "UARTFLASH_TTY =   /dev/ttyS1   \nBEFORE_FLASH=a  b \t\n",
       {.tty = "/dev/ttyS1", .beforeFlash = "a  b"}},
      {"quoted pieces joined to unquoted ones",
       "UARTFLASH_RESET=gpio\"chip0\":'22'\n",
       {.reset = "gpiochip0:22"}},
      {"a backslash before the line end continues the value",
       "UARTFLASH_OPTIONS=--keep-port-latency \\\n--restart\nUARTFLASH_TTY=\"/dev/\\\nttyS1\"\n",
       {.tty = "/dev/ttyS1", .options = "--keep-port-latency --restart"}},
      {"empty values and no newline at the end",
       "FACTORY_FIRMWARE=\nUARTFLASH_OPTIONS=\"\"\nALLOW_NO_ROLLBACK=yes",
       {.allowNoRollback = true}},
      {"the shipped example's defaults", "#UARTFLASH_TTY=/dev/ttyS1\nALLOW_NO_ROLLBACK=no\n", {}},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    std::string error;
    // ASSERT leaves the whole test at the first row that fails to parse, so later rows are not
    // run; the message streamed here is the parser's own reason.
    ASSERT_TRUE(parseSettings(c.text, "/etc/default/uartflash", settings, error)) << error;
    // The fields are compared one by one so that a failure names the field. A field added to
    // Settings needs its own line here, or a wrong value in it goes unnoticed.
    EXPECT_EQ(settings.tty, c.expected.tty);
    EXPECT_EQ(settings.reset, c.expected.reset);
    EXPECT_EQ(settings.options, c.expected.options);
    EXPECT_EQ(settings.beforeFlash, c.expected.beforeFlash);
    EXPECT_EQ(settings.afterFlash, c.expected.afterFlash);
    EXPECT_EQ(settings.factoryFirmware, c.expected.factoryFirmware);
    EXPECT_EQ(settings.allowNoRollback, c.expected.allowNoRollback);
  }
}

struct BadCase {
  const char* text;
  const char* error;  // the whole message
};

TEST(Settings, RefusesWhatItCannotReadNamingFileAndLine) {
  // In the control character row the z ends the \x01 escape. A letter from a to f in its place
  // would be read as another hex digit and change the byte under test.
  const std::vector<BadCase> cases = {
      {"UARTFLASH_TTY=/dev/ttyS1\nUARTFLASH_RESET\n",
       "/etc/default/uartflash:2: not a setting (KEY=VALUE) nor a comment: 'UARTFLASH_RESET'"},
      {"export UARTFLASH_TTY=/dev/ttyS1\n",
       "/etc/default/uartflash:1: \"export\" is shell, not a setting: write KEY=VALUE"},
      {"\n\nBEFORE_FLASH=\"systemctl stop x\nAFTER_FLASH=y\n",
       "/etc/default/uartflash:3: the double quote opened here is never closed"},
      {"UARTFLASH_TTY=/dev/ttyS1\r\n",
       "/etc/default/uartflash:1: a carriage return (DOS line ends): save the file with Unix line "
       "ends"},
      {"# comment\r\nUARTFLASH_TTY=/dev/ttyS1\n",
       "/etc/default/uartflash:1: a carriage return (DOS line ends): save the file with Unix line "
       "ends"},
      {"UARTFLASH_RST=22\n",
       "/etc/default/uartflash:1: unknown setting 'UARTFLASH_RST' (the settings are UARTFLASH_TTY, "
       "UARTFLASH_RESET, UARTFLASH_OPTIONS, BEFORE_FLASH, AFTER_FLASH, FACTORY_FIRMWARE and "
       "ALLOW_NO_ROLLBACK)"},
      {"UARTFLASH_RESET=22\n#\nUARTFLASH_RESET=23\n",
       "/etc/default/uartflash:3: UARTFLASH_RESET is set again (first on line 1)"},
      {"UARTFLASH_RESET=\"22 23\"\n",
       "/etc/default/uartflash:1: UARTFLASH_RESET holds more than one word: '22 23'"},
      {"UARTFLASH_TTY=/dev/ttyS1 /dev/ttyS2\n",
       "/etc/default/uartflash:1: UARTFLASH_TTY holds more than one word: '/dev/ttyS1 /dev/ttyS2'"},
      {"ALLOW_NO_ROLLBACK=true\n",
       "/etc/default/uartflash:1: ALLOW_NO_ROLLBACK needs yes or no, not 'true'"},
      {"UARTFLASH_TTY=\"/dev/ttyS1\" /dev/ttyS2\n",
       "/etc/default/uartflash:1: text after the closing quote: quote the whole value"},
      {"# the tty \\\nUARTFLASH_TTY=/dev/ttyS1\n",
       "/etc/default/uartflash:1: a comment that ends with a backslash hides the next line: remove "
       "the backslash"},
      {"2TTY=x\n", "/etc/default/uartflash:1: '2TTY' is not a setting's name"},
      {"BEFORE_FLASH=a\x01z\n", "/etc/default/uartflash:1: a control character in the value"},
      {"BEFORE_FLASH=a\\", "/etc/default/uartflash:1: the file ends after a backslash"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.text);
    Settings settings;
    std::string error;
    // EXPECT, unlike the ASSERT above, lets the remaining rows run after a failure.
    EXPECT_FALSE(parseSettings(c.text, "/etc/default/uartflash", settings, error));
    EXPECT_EQ(error, c.error);
  }
}

// Quotes and wildcards are ordinary characters to splitWords: /tmp/a*b stays one word, and 'a b'
// becomes the two words 'a and b'. An option value containing a blank therefore cannot be kept
// together by quoting it.
TEST(Settings, OptionWordsSplitAtBlanksOnly) {
  EXPECT_EQ(splitWords("  --keep-port-latency\t--save-image  /tmp/a*b "),
            (std::vector<std::string>{"--keep-port-latency", "--save-image", "/tmp/a*b"}));
  // Runs of blanks, also at either end, yield no empty words, so a value of blanks alone gives an
  // empty list.
  EXPECT_EQ(splitWords(" \t "), std::vector<std::string>{});
  EXPECT_EQ(splitWords("'a b'"), (std::vector<std::string>{"'a", "b'"}));
}

// The conffile the package installs as /etc/default/uartflash.
TEST(Settings, ReadsTheShippedFile) {
  Settings settings;
  std::string error;
  // The path is joined from adjacent literals, so the build must define UARTFLASH_SOURCE_DIR as a
  // quoted string.
  EXPECT_TRUE(
      readSettings(UARTFLASH_SOURCE_DIR "/packaging/mender/uartflash.default", settings, error))
      << error;
  // The installed file parses but names no tty, so toolArguments refuses to build a command until
  // someone fills it in.
  EXPECT_EQ(settings.tty, "");
  EXPECT_FALSE(settings.allowNoRollback);
}

}  // namespace
