/*
 * Runs parseLineChoice() over a table of texts and checks what each is split into, or the exact
 * words of its refusal. An accepted text takes one of two forms: with a colon it gives a chip path
 * and an offset and leaves the name empty, without one it gives a name and leaves the path empty
 * and the offset 0. A changed error message has to be changed in the table too.
 */
#include "gpio/line_choice.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct ChoiceCase {
  const char* text;
  bool accepted;
  std::string chipPath;  // accepted: the fields; refused: the error
  uint32_t offset;
  std::string nameOrError;
};

TEST(LineChoice, ChipAndOffsetOrAName) {
  const std::vector<ChoiceCase> cases = {
      {"gpiochip0:22", true, "/dev/gpiochip0", 22, ""},
      {"gpiochip12:0", true, "/dev/gpiochip12", 0, ""},
      {"/dev/gpiochip4:4294967295", true, "/dev/gpiochip4", 4294967295u, ""},
      {"dev/by-name/reset-chip:3", true, "dev/by-name/reset-chip", 3, ""},
      // The last colon splits, so a path may hold colons.
      {"/dev/gpio:a:7", true, "/dev/gpio:a", 7, ""},
      {"GPIO22", true, "", 0, "GPIO22"},
      {"gpiochip", true, "", 0, "gpiochip"},
      {"SPI_CE0_N", true, "", 0, "SPI_CE0_N"},
      {"a234567890123456789012345678901", true, "", 0, "a234567890123456789012345678901"},

      {"", false, "", 0, "is empty: give CHIP:OFFSET or a line name"},
      {"a2345678901234567890123456789012", false, "", 0,
       "is longer than the 31 characters of a line name"},
      {"gpiochip0", false, "", 0, "names a chip, not a line: add :OFFSET"},
      {"/dev/gpiochip0", false, "", 0, "names a chip, not a line: add :OFFSET"},
      {"foo:3", false, "", 0, "chip 'foo' is neither gpiochipN nor a device path"},
      {"gpiochipX:3", false, "", 0, "chip 'gpiochipX' is neither gpiochipN nor a device path"},
      {":3", false, "", 0, "chip '' is neither gpiochipN nor a device path"},
      {"gpiochip0:", false, "", 0, "'' is not a valid line offset"},
      {"gpiochip0:x", false, "", 0, "'x' is not a valid line offset"},
      {"gpiochip0:-1", false, "", 0, "'-1' is not a valid line offset"},
      {"gpiochip0:+1", false, "", 0, "'+1' is not a valid line offset"},
      {"gpiochip0:4294967296", false, "", 0, "'4294967296' is not a valid line offset"},
      {"gpiochip0:1 ", false, "", 0, "'1 ' is not a valid line offset"},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects these values, so an accepted text must set all three fields: "GPIO22" has to
    // clear the path and bring the offset to 0, not just store the name.
    LineChoice choice{"untouched", 99, "untouched"};
    std::string error;
    // A wrong verdict ends the test here, before the fields are compared under the wrong branch;
    // later rows are then not run.
    ASSERT_EQ(parseLineChoice(c.text, choice, error), c.accepted) << error;
    if (c.accepted) {
      EXPECT_EQ(choice.chipPath, c.chipPath);
      EXPECT_EQ(choice.offset, c.offset);
      EXPECT_EQ(choice.name, c.nameOrError);
    } else {
      EXPECT_EQ(error, c.nameOrError);
      // A refused text must not leave half a result, such as the path of "gpiochip0:x", in the
      // caller's choice.
      EXPECT_EQ(choice.chipPath, "untouched");
    }
  }
}

}  // namespace
