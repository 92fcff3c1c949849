// Whole runs of the real tool against the simulated chip that end in a
// programmed, verified flash: HEX files from real tools, the reset line
// as found, extra arguments, and the sector and whole-flash retries.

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
  std::vector<std::string> extraArgs;  // after the tty, to be ignored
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
      run(withChipTimes({std::string("--gpio=") + c.gpio, "--expect-bin", writeImage(image)}), hex,
          c.extraArgs);
  E2E_SKIP_WITHOUT_SANDBOX(r);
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
  const std::string taken = std::string(c.gpio) == "exported" ? "" : "22";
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
        FlashCase{"SrecCatSparseWithExtraArguments",
                  Converter::SrecCat,
                  {{0, 3000}, {0x9000, 5000}, {0x1F000, 2040}},
                  "unexported",
                  {"extra", "--more", ""}},
        FlashCase{"Blank", Converter::HandWritten, {}, "unexported", {}}),
    [](const auto& info) { return std::string(info.param.name); });

class RetryRunTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    std::vector<uint8_t> image;
    hex_ = makeHex(Converter::Objcopy, {{0, 40 * 1024}}, image);
    expected_ = writeImage(image);
  }
  std::string hex_, expected_;
};

// The 6th erase (sector 5) gets no echo: the sector is redone in place after
// a chip restart, and neither the sectors before it nor the wait for the
// flash state machine that opens the pass are repeated.
TEST_F(RetryRunTest, DroppedEchoRetriesTheSectorInPlace) {
  const SandboxRun r =
      run(withChipTimes({"--fault=erase:noanswer:6", "--expect-bin", expected_}), hex_);
  E2E_SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);

  EXPECT_EQ(r.status, 0) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.value("flash_matches"), "1") << r.value("flash_first_difference");
  EXPECT_EQ(r.value("resets"), "2");
  EXPECT_EQ(r.value("erase_commands"), "65");
  EXPECT_EQ(r.value("sectors_erased"), "64");
  EXPECT_EQ(r.value("crc_checks"), "1");
  EXPECT_EQ(r.value("crc_passed"), "1");

  std::vector<int> order = ascending(0, 63);
  order.insert(order.begin() + 5, 5);
  EXPECT_EQ(erasedSectors(r.out), order);
  EXPECT_EQ(occurrences(r.out, "Response: "), 1);
  EXPECT_NE(r.out.find("\rResponse: <>\nExpected: <0b 05 ff ff>\n\n\r"), std::string::npos);
  EXPECT_NE(r.out.find("\r  7.81% Sector  5/63 addr=0x002800 Retrying sector in: 0.5s"),
            std::string::npos);
  EXPECT_EQ(r.out.find("Retrying in"), std::string::npos);
  EXPECT_EQ(r.out.find("Retrying chip restart in"), std::string::npos);
  const std::vector<std::string> after = textsAfterLast(r.out, "Retrying sector in");
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 3),
            (std::vector<std::string>{"Restarting chip", "Enabling interface", "Erasing"}));
  EXPECT_TRUE(finalDraw(r.out).ends_with(" Done")) << finalDraw(r.out);
}

// The chip's first CRC check fails: after the 2-second countdown and a chip
// restart the whole pass runs again, from the wait for the flash state
// machine and sector 0.
TEST_F(RetryRunTest, FailedCRCCheckRepeatsTheWholePass) {
  const SandboxRun r = run(withChipTimes({"--crc-failures=1", "--expect-bin", expected_}), hex_);
  E2E_SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);

  EXPECT_EQ(r.status, 0) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.value("flash_matches"), "1") << r.value("flash_first_difference");
  EXPECT_EQ(r.value("resets"), "2");
  EXPECT_EQ(r.value("erase_commands"), "128");
  EXPECT_EQ(r.value("crc_checks"), "2");
  EXPECT_EQ(r.value("crc_failed"), "1");
  EXPECT_EQ(r.value("crc_passed"), "1");

  std::vector<int> order = ascending(0, 63);
  order.insert(order.end(), order.begin(), order.end());
  EXPECT_EQ(erasedSectors(r.out), order);
  EXPECT_TRUE(hasDraw(r.out, 63, "CRC check failed"));
  EXPECT_TRUE(hasDraw(r.out, 63, "Retrying in: 2.0s"));
  EXPECT_EQ(r.out.find("Retrying sector in"), std::string::npos);
  EXPECT_EQ(r.out.find("Response: "), std::string::npos);
  const std::vector<std::string> after = textsAfterLast(r.out, "Retrying in");
  ASSERT_GE(after.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 4),
            (std::vector<std::string>{"Restarting chip", "Enabling interface",
                                      "Enabling interface (Waiting for FMS)", "Erasing"}));
  EXPECT_TRUE(finalDraw(r.out).ends_with(" Done")) << finalDraw(r.out);
}

}  // namespace
}  // namespace e2e
