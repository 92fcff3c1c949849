// Whole runs of the real tool against the simulated chip that program the
// flash: HEX files from real tools, the reset line as found, options
// after the paths; then each retry level at work, read from the chip's record and
// from the status line (erase order, countdowns, what follows a countdown).

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

struct FlashCase {
  const char* name;
  Converter converter;
  std::vector<Piece> pieces;
  const char* gpio;
  std::vector<std::string> extraArgs;  // after the tty: options, "--"
  const char* line = "22";             // the sysfs number the tree serves the line under
};

void PrintTo(const FlashCase& c, std::ostream* os) {
  *os << c.name;
}

class FlashRunTest : public E2eTest, public ::testing::WithParamInterface<FlashCase> {};

TEST_P(FlashRunTest, FlashHoldsTheImageAndTheLineEndsInDone) {
  const FlashCase& c = GetParam();
  std::vector<uint8_t> image;
  const std::string hex = makeHex(c.converter, c.pieces, image);
  const SandboxRun r =
      run(withChipTimes({std::string("--gpio=") + c.gpio, std::string("--gpio-line=") + c.line,
                         "--expect-bin", writeImage(image)}),
          hex, c.extraArgs);
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);

  EXPECT_EQ(r.status, 0) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.value("flash_matches"), "1") << r.value("flash_first_difference");
  EXPECT_EQ(r.value("crc_checks"), "1");
  EXPECT_EQ(r.value("crc_passed"), "1");
  EXPECT_EQ(r.value("resets"), "1");
  EXPECT_EQ(r.value("erase_commands"), "64");
  EXPECT_EQ(r.value("misuse"), "0") << r.value("misuse_line");
  EXPECT_EQ(r.value("tty_holders_after_exit"), "0");
  // The line is given back only by the run that took it.
  const std::string taken = std::string(c.gpio) == "exported" ? "" : c.line;
  EXPECT_EQ(r.value("export"), taken);
  EXPECT_EQ(r.value("unexport"), taken);

  // Nothing but the status line: no message, and one newline, the exit
  // hook's, after the last draw.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  EXPECT_TRUE(std::regex_match(finalDraw(r.out),
                               std::regex(R"(100\.00% Sector 63/63 addr=0x01FFF[C-F] Done)")))
      << finalDraw(r.out);
  EXPECT_EQ(erasedSectors(r.out), ascending(0, 63));
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Images, FlashRunTest,
    ::testing::Values(
        FlashCase{"Objcopy40K", Converter::Objcopy, {{0, 40 * 1024}}, "unexported", {}},
        FlashCase{"ObjcopyPast64K", Converter::Objcopy, {{0, 70000}}, "exported", {}},
        FlashCase{"SrecCatSparseWithTrailingDashes",
                  Converter::SrecCat,
                  {{0, 3000}, {0x9000, 5000}, {0x1F000, 2040}},
                  "unexported",
                  {"--"}},
        FlashCase{"Blank", Converter::HandWritten, {}, "unexported", {}},
        // A kernel that numbers the header's GPIO 22 from a chip base of 512.
        FlashCase{"ResetGpio534",
                  Converter::SrecCat,
                  {{0, 3000}, {0x1F000, 2040}},
                  "unexported",
                  {"--reset-gpio", "534"},
                  "534"}),
    [](const auto& info) { return std::string(info.param.name); });

std::vector<int> withRepeats(std::vector<int> order, int sector, int repeats) {
  order.insert(order.begin() + sector, static_cast<size_t>(repeats), sector);
  return order;
}

const std::string kSector5Report = "\rResponse: <>\nExpected: <0b 05 ff ff>\n\n\r";

struct RetryCase {
  const char* name;
  std::vector<std::string> faults;
  const char* resets;
  const char* eraseCommands;
  const char* crcChecks;
  std::vector<int> eraseOrder;                     // as the status line shows it
  std::vector<std::pair<int, std::string>> drawn;  // sector and text of draws that must appear
  int reports;                                     // mismatch reports on stdout
  std::vector<std::string> shown;                  // pieces of stdout that must appear
  std::string lastCountdown;                       // the label of the last countdown ...
  std::vector<std::string> nextTexts;              // ... and the status texts that follow it
  std::vector<std::string> absent;                 // never on stdout
  int status;                                      // 0 ends in "Done", 1 in "Failed"
};

void PrintTo(const RetryCase& c, std::ostream* os) {
  *os << c.name;
}

const std::vector<std::string> kRestartedSameSector = {"Restarting chip", "Enabling interface",
                                                       "Erasing"};

// The real tool's retry over the pseudo-terminal, with its console bytes;
// every level of the retries, and how they nest, is run in-process on the
// simulated clock (tests/app/flash_steps_test.cpp).
std::vector<RetryCase> retryCases() {
  return {
      // The 6th erase (sector 5) gets no echo: the sector is redone in place
      // after a chip restart; the sectors before it and the wait that opens
      // the pass are not repeated.
      {"DroppedEchoRedoesTheSector",
       {"--fault=erase:noanswer:6"},
       "2",
       "65",
       "1",
       withRepeats(ascending(0, 63), 5, 1),
       {{5, "Retrying sector in: 0.5s"}},
       1,
       {kSector5Report},
       "Retrying sector in",
       kRestartedSameSector,
       {"Retrying in", "Retrying chip restart in"},
       0},
  };
}

class RetryRunTest : public E2eTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryRunTest, RetriesAtItsLevel) {
  const RetryCase& c = GetParam();
  std::vector<uint8_t> image;
  const std::string hex = makeHex(Converter::Objcopy, {{0, 40 * 1024}}, image);
  std::vector<std::string> options = withChipTimes(c.faults);
  options.insert(options.end(), {"--expect-bin", writeImage(image)});
  const SandboxRun r = run(options, hex);
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);

  EXPECT_EQ(r.status, c.status) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.value("flash_matches"), "1") << r.value("flash_first_difference");
  EXPECT_EQ(r.value("resets"), c.resets);
  EXPECT_EQ(r.value("erase_commands"), c.eraseCommands);
  EXPECT_EQ(r.value("sectors_erased"), "64");
  EXPECT_EQ(r.value("crc_checks"), c.crcChecks);
  EXPECT_EQ(r.value("crc_passed"), c.status == 0 ? "1" : "0");
  EXPECT_EQ(r.value("misuse"), "0") << r.value("misuse_line");

  EXPECT_EQ(erasedSectors(r.out), c.eraseOrder);
  for (const auto& [sector, text] : c.drawn)
    EXPECT_TRUE(hasDraw(r.out, sector, text)) << "sector " << sector << ": " << text;
  EXPECT_EQ(occurrences(r.out, "Response: "), c.reports);
  for (const std::string& piece : c.shown)
    EXPECT_NE(r.out.find(piece), std::string::npos) << piece;
  for (const std::string& piece : c.absent)
    EXPECT_EQ(r.out.find(piece), std::string::npos) << piece;
  const std::vector<std::string> after = textsAfterLast(r.out, c.lastCountdown);
  ASSERT_GE(after.size(), c.nextTexts.size());
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + c.nextTexts.size()),
            c.nextTexts);
  EXPECT_TRUE(finalDraw(r.out).ends_with(c.status == 0 ? " Done" : " Failed")) << finalDraw(r.out);
}

INSTANTIATE_TEST_SUITE_P(Levels, RetryRunTest, ::testing::ValuesIn(retryCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
