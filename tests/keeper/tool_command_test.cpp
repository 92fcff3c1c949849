// The tool's command line built from the settings and judged by the tool's
// own parser: what the tool would refuse, or what would make it do anything
// but this flash, is refused naming the setting.

#include "keeper/tool_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Calls toolArguments with a Settings, a label for the settings file and this one shared request,
// then checks either the complete argument list or the complete refusal. The settings supply the
// tty, the reset line and extra options; the request supplies the HEX file and the result path.
// Refusals must blame the setting at fault and leave no arguments behind.
const FlashRequest kRequest{.hexFile = "/data/fw.hex",
                            .resultFile = "/var/lib/uartflash/result.json"};

// The tty is fixed so that the cases differ in reset line and options alone; the case without a
// tty builds its own Settings.
Settings settingsWith(const std::string& reset, const std::string& options) {
  return {.tty = "/dev/ttyS1", .reset = reset, .options = options};
}

// The order matters: the user's options follow the keeper's own, and "--" ends the options so that
// the two paths after it are read as operands. A plain number such as 22 is passed with
// --reset-gpio, a chip and line such as gpiochip0:22 with --reset-line.
TEST(ToolCommand, BuildsTheFlashWithTheKeepersOwnOptions) {
  std::vector<std::string> args;
  std::string error;
  ASSERT_TRUE(toolArguments(settingsWith("22", "--keep-port-latency"), "/etc/default/uartflash",
                            kRequest, args, error))
      << error;
  EXPECT_EQ(args,
            (std::vector<std::string>{"--progress=plain", "--restart", "--reset-gpio", "22",
                                      "--result", "/var/lib/uartflash/result.json",
                                      "--keep-port-latency", "--", "/data/fw.hex", "/dev/ttyS1"}));
  // args still holds the first command here, so the exact comparison also proves that a call
  // replaces the old contents instead of appending to them.
  ASSERT_TRUE(toolArguments(settingsWith("gpiochip0:22", ""), "/etc/default/uartflash", kRequest,
                            args, error))
      << error;
  EXPECT_EQ(args, (std::vector<std::string>{
                      "--progress=plain", "--restart", "--reset-line", "gpiochip0:22", "--result",
                      "/var/lib/uartflash/result.json", "--", "/data/fw.hex", "/dev/ttyS1"}));
}

struct Refusal {
  const char* reset;
  const char* options;
  const char* error;
};

// Options can fail in different ways. With reset 22, adding --reset-line clashes with the keeper's
// --reset-gpio and the tool's parser refuses it. Adding --reset-gpio 5 gets a different refusal,
// for changing a value the keeper sets. The shortened --prog=live is caught as well, so a check
// that compares full option names would not be enough.
TEST(ToolCommand, RefusesWhatTheToolWouldRefuseNamingTheSetting) {
  const std::vector<Refusal> cases = {
      {"", "", "UARTFLASH_RESET is not set in S: the chip's reset line is required"},
      {"99999999999", "",
       "UARTFLASH_RESET in S: uartflash refuses '99999999999': --reset-gpio needs a GPIO number "
       "from 0 to 2147483647, not '99999999999'"},
      {"22", "*", "UARTFLASH_OPTIONS in S: '*' is not an option"},
      {"22", "--keep-port-latency fw.hex", "UARTFLASH_OPTIONS in S: 'fw.hex' is not an option"},
      {"22", "--keep-port-latencyy",
       "UARTFLASH_OPTIONS in S: uartflash refuses them: unknown option '--keep-port-latencyy'"},
      {"22", "--verify",
       "UARTFLASH_OPTIONS in S: uartflash refuses them: --verify takes the tty alone, no HEX file"},
      {"22", "--reset-line gpiochip0:5",
       "UARTFLASH_OPTIONS in S: uartflash refuses them: --reset-gpio and --reset-line cannot be "
       "used together"},
      {"22", "--help",
       "UARTFLASH_OPTIONS in S: '--help' makes uartflash do something else than a flash"},
      {"22", "--reset-gpio 5",
       "UARTFLASH_OPTIONS in S: '--reset-gpio 5' changes what the keeper sets itself (the reset "
       "line goes in UARTFLASH_RESET; progress and the result are the keeper's)"},
      {"22", "--prog=live",
       "UARTFLASH_OPTIONS in S: '--prog=live' changes what the keeper sets itself (the reset line "
       "goes in UARTFLASH_RESET; progress and the result are the keeper's)"},
      {"22", "--result /tmp/x",
       "UARTFLASH_OPTIONS in S: '--result /tmp/x' changes what the keeper sets itself (the reset "
       "line goes in UARTFLASH_RESET; progress and the result are the keeper's)"},
  };
  for (const Refusal& c : cases) {
    // Both inputs go in the trace because many rows share the reset value 22.
    SCOPED_TRACE(std::string(c.reset) + " | " + c.options);
    std::vector<std::string> args;
    std::string error;
    EXPECT_FALSE(toolArguments(settingsWith(c.reset, c.options), "S", kRequest, args, error));
    EXPECT_EQ(error, c.error);
    // A refused command leaves nothing that a caller could run by mistake.
    EXPECT_TRUE(args.empty());
  }
  std::vector<std::string> args;
  std::string error;
  // Reset is given, so the missing tty is the one reason left to refuse.
  EXPECT_FALSE(toolArguments({.reset = "22"}, "S", kRequest, args, error));
  EXPECT_EQ(error, "UARTFLASH_TTY is not set in S: the tty wired to the chip is required");
}

}  // namespace
