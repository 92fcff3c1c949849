// Runs that flash the chip on a board that someone else set up first: a reset
// line already exported as an output at 0 or 1 or as an input, a tty left
// with two stop bits and flow control. Each flashes the exact image through
// an 8N1 line without flow control, and leaves the line and the tty as it
// found them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

struct BoardState {
  const char* name;
  std::vector<std::string> options;
  const char* taken;      // written to export and unexport
  const char* direction;  // the line's direction file at the end
  const char* ttyFlagsAfter;
};

void PrintTo(const BoardState& c, std::ostream* os) {
  *os << c.name;
}

class BoardStateTest : public E2eTest, public ::testing::WithParamInterface<BoardState> {};

TEST_P(BoardStateTest, FlashesExactlyAndLeavesTheBoardAsFound) {
  const BoardState& c = GetParam();
  std::vector<uint8_t> image;
  const std::string hex = makeHex(Converter::SrecCat, {{0, 3000}, {0x1F000, 2040}}, image);
  std::vector<std::string> options = withChipTimes(c.options);
  options.insert(options.end(), {"--expect-bin", writeImage(image)});
  const SandboxRun r = run(options, hex);
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);

  expectCleanFlash(r);
  EXPECT_EQ(r.value("misuse"), "0") << r.value("misuse_line");
  EXPECT_EQ(r.value("export"), c.taken);
  EXPECT_EQ(r.value("unexport"), c.taken);
  EXPECT_EQ(r.value("direction"), c.direction);
  // While the chip heard the tool: 8N1, no flow control; afterwards what was there.
  EXPECT_EQ(r.value("tty_flags_during"), "none");
  EXPECT_EQ(r.value("tty_flags_after"), c.ttyFlagsAfter);
  EXPECT_EQ(r.value("tty_exclusive_after"), "0");
  EXPECT_EQ(r.value("tty_holders_after_exit"), "0");
}

INSTANTIATE_TEST_SUITE_P(States, BoardStateTest,
                         ::testing::Values(
                             // Found as an output: put back at the level it stood at.
                             BoardState{"FoundOutputAt0", {"--gpio=exported"}, "", "low", "none"},
                             BoardState{
                                 "FoundOutputAt1", {"--gpio=exported-high"}, "", "high", "none"},
                             // Found as an input: let go again, not left driven.
                             BoardState{"FoundInput", {"--gpio=exported-in"}, "", "in", "none"},
                             // The run's own line is unexported at 0, as before.
                             BoardState{"LeftoverStopBitsAndFlowControl",
                                        {"--tty-flags=cstopb,crtscts,ixoff"},
                                        "22",
                                        "high",
                                        "cstopb crtscts ixoff"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
