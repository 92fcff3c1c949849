#include "sim/board/gpio_summary.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sim {
namespace {

// As an armmp 6.1 kernel on the emulated board prints it: GPIO22 exported
// through sysfs and driven high, the power button held by the kernel.
constexpr const char* kBoardSummary =
    "gpiochip0: GPIOs 2040-2047, parent: amba/9030000.pl061, 9030000.pl061:\n"
    " gpio-2040 (GPIO17              )\n"
    " gpio-2041 (GPIO18              |uartflash           ) out lo \n"
    " gpio-2042 (GPIO22              |sysfs               ) out hi \n"
    " gpio-2043 (GPIO23              |GPIO Key Poweroff   ) in  lo IRQ \n"
    " gpio-2044 (                    |sysfs               ) in  hi \n"
    " gpio-2045 (GPIO25              |uartflash           ) out ?   \n";

struct LineCase {
  const char* line;
  std::optional<GpioSummaryLine> expected;
};

TEST(GpioSummary, ParsesEachKindOfLine) {
  const std::vector<LineCase> cases = {
      {" gpio-2042 (GPIO22              |sysfs               ) out hi ",
       GpioSummaryLine{2042, "GPIO22", "sysfs", true, true, 1}},
      {" gpio-2043 (GPIO23              |GPIO Key Poweroff   ) in  lo IRQ ",
       GpioSummaryLine{2043, "GPIO23", "GPIO Key Poweroff", true, false, 0}},
      {" gpio-512 (                    |uartflash           ) out lo ACTIVE LOW",
       GpioSummaryLine{512, "", "uartflash", true, true, 0}},
      {" gpio-2045 (GPIO25              |uartflash           ) out ?   ",
       GpioSummaryLine{2045, "GPIO25", "uartflash", true, true, -1}},
      {" gpio-2040 (GPIO17              )", GpioSummaryLine{2040, "GPIO17", "", false, false, -1}},
      {"gpio-7   (a name cut to twenty|consumer cut to twen) out hi",
       GpioSummaryLine{7, "a name cut to twenty", "consumer cut to twen", true, true, 1}},
      {"gpiochip0: GPIOs 2040-2047, parent: amba/9030000.pl061, 9030000.pl061:", std::nullopt},
      {"", std::nullopt},
      {" gpio-x (GPIO22 |sysfs ) out hi", std::nullopt},
      {" gpio-2042 GPIO22 |sysfs  out hi", std::nullopt},
      {" gpio-2042 (GPIO22 |sysfs ) sideways hi", std::nullopt},
      {" gpio-2042 (GPIO22 |sysfs ) out", std::nullopt},
  };
  for (const LineCase& c : cases) {
    const std::optional<GpioSummaryLine> got = parseGpioSummaryLine(c.line);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.line;
    if (!got)
      continue;
    EXPECT_EQ(got->number, c.expected->number) << c.line;
    EXPECT_EQ(got->name, c.expected->name) << c.line;
    EXPECT_EQ(got->consumer, c.expected->consumer) << c.line;
    EXPECT_EQ(got->requested, c.expected->requested) << c.line;
    EXPECT_EQ(got->output, c.expected->output) << c.line;
    EXPECT_EQ(got->level, c.expected->level) << c.line;
  }
}

TEST(GpioSummary, OnlyAnOutputWithAKnownLevelDrivesTheResetInput) {
  const std::vector<std::pair<uint32_t, std::optional<int>>> cases = {
      {2041, 0},             // held through the character device, low
      {2042, 1},             // exported through sysfs, high
      {2043, std::nullopt},  // an input drives nothing
      {2044, std::nullopt},
      {2040, std::nullopt},  // named, but nobody holds it
      {2045, std::nullopt},  // a level the kernel could not read
      {2046, std::nullopt},  // not in the summary at all
      {204, std::nullopt},   // a prefix of a listed number is another line
  };
  for (const auto& [number, level] : cases)
    EXPECT_EQ(drivenLevel(kBoardSummary, number), level) << "gpio-" << number;
}

}  // namespace
}  // namespace sim
