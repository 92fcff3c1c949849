/*
 * Checks the search for a line by its name, and the listing and describing of chip devices. The
 * search takes chip descriptions as plain data, so its cases need no GPIO hardware. The listing
 * runs on a temporary directory of ordinary files, and the describing on paths that are no GPIO
 * chip.
 */
#include "gpio/line_lookup.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/emulated_ioctl.h"
#include "support/temp_dir.h"

namespace {

// A board as the kernel could describe it: the header's lines on one chip,
// a second chip sharing a name with a third, one chip that cannot be read.
const std::vector<GPIOChipDescription> kBoard = {
    {"/dev/gpiochip0", {"ID_SDA", "ID_SCL", "GPIO22", "", "TWICE", "TWICE"}, ""},
    {"/dev/gpiochip1", {"BT_ON", "", "RESET"}, ""},
    {"/dev/gpiochip2", {}, "Permission denied"},
    {"/dev/gpiochip3", {"RESET"}, ""},
};

struct LookupCase {
  const char* name;
  std::vector<GPIOChipDescription> chips;
  std::string lineName;
  std::string found;  // "CHIP:OFFSET", or the error
};

TEST(LineLookup, FindsTheOneLineOfThatNameOrSaysWhatItFound) {
  // A name found nowhere on kBoard is answered with each chip and what it gave: its line count,
  // unnamed lines included (gpiochip0 counts 6, one of them empty), or the reason it could not be
  // read. One line takes the singular.
  const std::string searched =
      " on /dev/gpiochip0 (6 lines), /dev/gpiochip1 (3 lines), /dev/gpiochip2 (Permission denied), "
      "/dev/gpiochip3 (1 line)";
  const std::vector<LookupCase> cases = {
      {"on the first chip", kBoard, "GPIO22", "/dev/gpiochip0:2"},
      {"on the first line", kBoard, "ID_SDA", "/dev/gpiochip0:0"},
      {"after an unreadable chip", {kBoard[2], kBoard[3]}, "RESET", "/dev/gpiochip3:0"},
      {"nowhere", kBoard, "GPIO99", "no line named \"GPIO99\"" + searched},
      {"case matters", kBoard, "gpio22", "no line named \"gpio22\"" + searched},
      {"unnamed lines are not empty names", kBoard, "", "no line named \"\"" + searched},
      {"no chip at all", {}, "GPIO22", "no line named \"GPIO22\": no GPIO chip found"},
      {"on two chips", kBoard, "RESET",
       "the name \"RESET\" is on more than one line: /dev/gpiochip1:2, /dev/gpiochip3:0; "
       "choose one as CHIP:OFFSET"},
      {"twice on one chip", kBoard, "TWICE",
       "the name \"TWICE\" is on more than one line: /dev/gpiochip0:4, /dev/gpiochip0:5; "
       "choose one as CHIP:OFFSET"},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    LineLocation location{"untouched", 99};
    std::string error;
    // The result picks the branch without being checked itself. A wrong verdict still fails, since
    // a location is then compared with an error text or the other way round.
    if (findLineByName(c.chips, c.lineName, location, error)) {
      EXPECT_EQ(location.chipPath + ":" + std::to_string(location.offset), c.found);
    } else {
      EXPECT_EQ(error, c.found);
      // An ambiguous name must not hand out its first match: "RESET" is at offset 2 of gpiochip1,
      // yet the path stays as the caller set it.
      EXPECT_EQ(location.chipPath, "untouched");
    }
  }
}

TEST(LineLookup, ListsChipDevicesInTheOrderOfTheirNumbers) {
  testing_support::TempDir chips("uartflash-chips");
  ASSERT_TRUE(chips.ok());
  const std::string dir = chips.path();
  // Sorted as text, gpiochip10 would come before gpiochip2; by number it comes last. The four
  // names without a plain number after "gpiochip" must be left out.
  for (const char* entry :
       {"gpiochip10", "gpiochip2", "gpiochip0", "gpiochip", "gpiochipX", "gpiochip1a", "gpiomem"})
    close(open((dir + "/" + entry).c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_EQ(
      listGPIOChips(dir.c_str()),
      (std::vector<std::string>{dir + "/gpiochip0", dir + "/gpiochip2", dir + "/gpiochip10"}));
  // A directory that does not exist gives an empty list, the same as one without chips.
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(listGPIOChips(dir.c_str()).empty());
}

TEST(LineLookup, AChipThatIsNoChipIsDescribedByWhy) {
  const GPIOChipDescription missing = describeGPIOChip("/nonexistent/gpiochip0");
  EXPECT_EQ(missing.error, "No such file or directory");
  EXPECT_TRUE(missing.lineNames.empty());
  if (testing_support::gpioIoctlsAreEmulated())
    GTEST_SKIP() << testing_support::kEmulatedIoctl;
  // Unlike the missing path, /dev/null can be opened, so the refusal comes from the ioctl. That
  // answer must be the kernel's own, hence the skip under emulation.
  const GPIOChipDescription notAChip = describeGPIOChip("/dev/null");
  EXPECT_EQ(notAChip.error, "Inappropriate ioctl for device");
}

}  // namespace
