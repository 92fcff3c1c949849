// The HEX reader's rules for files whose meaning would otherwise differ from
// what lands on the chip, end to end: joined files and padded full-size
// images flash exactly what they describe; a file that contradicts itself or
// puts data where the checksum goes, and a terminal given as the HEX file,
// end the run with one message before the chip or its reset line is touched.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/pseudo_terminal.h"

namespace e2e {
namespace {

const std::string kReading = "\r  0.00% Sector  0/63 addr=0x000000 Reading hex-file ";
const std::string kWipe = "\r" + std::string(kReading.size(), ' ') + "\r";

class HexRulesTest : public E2eTest {
 protected:
  // Bytes that look like code, from a fixed seed, at `address` of `image`.
  std::string binary(const std::string& name, size_t size, size_t address,
                     std::vector<uint8_t>& image) {
    std::mt19937 random(static_cast<unsigned>(address + size));
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes)
      b = static_cast<uint8_t>(random());
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(address));
    const std::string file = path(name);
    writeFile(file, bytes.data(), bytes.size());
    return file;
  }

  // A run that must flash `image` exactly, with one reset and nothing said.
  void expectFlashed(const std::string& hex, const std::vector<uint8_t>& image) {
    const SandboxRun r = run(withChipTimes({"--expect-bin", writeImage(image)}), hex);
    SKIP_WITHOUT_SANDBOX(r);
    ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
    expectCleanFlash(r);
  }

  // A run that must end with `message` before the board is touched: the
  // chip's flash still erased, no reset, no frame.
  void expectRefused(const std::string& hex, const std::string& message) {
    const SandboxRun r = run(
        withChipTimes({"--expect-bin", writeImage(std::vector<uint8_t>(sim::kFlashSize, kBlank))}),
        hex);
    SKIP_WITHOUT_SANDBOX(r);
    ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
    EXPECT_EQ(r.status, 1) << E2E_RUN_TRACE(r);
    EXPECT_EQ(r.out, kReading + kWipe);
    EXPECT_EQ(r.err, kWipe + message);
    EXPECT_EQ(r.value("flash_matches"), "1") << r.value("flash_first_difference");
    EXPECT_EQ(r.value("resets"), "0");
    EXPECT_EQ(r.value("frames"), "0");
    EXPECT_EQ(r.value("export"), "");
  }
};

// cat A.hex B.hex: A (srec_cat) leaves its base at 0x10000, B (objcopy) has
// no address record of its own and belongs at 0.
TEST_F(HexRulesTest, JoinedFilesFlashEachAtItsOwnAddress) {
  std::vector<uint8_t> image(sim::kFlashSize, kBlank);
  const std::string high = binary("high.bin", 3000, 0x1F000, image);
  const std::string low = binary("low.bin", 8192, 0, image);
  sim::storeChecksum(image);
  const std::string command = "srec_cat " + high + " -binary -offset 0x1F000 -o " + path("a.hex") +
                              " -intel && objcopy -I binary -O ihex " + low + " " + path("b.hex") +
                              " && cat " + path("a.hex") + " " + path("b.hex") + " >" +
                              path("joined.hex");
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  expectFlashed(path("joined.hex"), image);
}

// objcopy --pad-to fills up to the end of the flash: 0xFF where the checksum
// goes is padding, not data.
TEST_F(HexRulesTest, ImagePaddedToTheEndOfTheFlashIsFlashed) {
  std::vector<uint8_t> image(sim::kFlashSize, kBlank);
  const std::string code = binary("code.bin", 8192, 0, image);
  sim::storeChecksum(image);
  const std::string command = "objcopy -I binary -O ihex --gap-fill 0xFF --pad-to 0x20000 " + code +
                              " " + path("padded.hex");
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  expectFlashed(path("padded.hex"), image);
}

struct RefusedCase {
  const char* name;
  std::string content;
  std::string message;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedHexRuleTest : public HexRulesTest,
                           public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedHexRuleTest, EndsBeforeTheBoardIsTouched) {
  const RefusedCase& c = GetParam();
  const std::string hex = path("refused.hex");
  writeFile(hex, c.content.data(), c.content.size());
  expectRefused(hex, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedHexRuleTest,
    ::testing::Values(
        RefusedCase{"TwoRecordsOnOneLine", ":0440000001020304B2:04400400050607089E\n:00000001FF\n",
                    "text after the checksum on line 1: ':04400400050607089E'\n"},
        RefusedCase{"ByteSetTwice", ":0400000001020304F2\n:0100020009F4\n:00000001FF\n",
                    "byte 0x00002 is set to 0x03 on line 1 and to 0x09 on line 2\n"},
        RefusedCase{"DataWhereTheChecksumGoes",
                    ":020000040001F9\n:08FFF8000102030405060708DD\n:00000001FF\n",
                    "line 2 sets bytes 0x1FFFC to 0x1FFFF, which hold the image checksum: "
                    "<05 06 07 08> is neither blank nor the checksum <5d a9 71 b4>\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The two paths swapped: a tty as the HEX file is refused at once, where
// the reading would wait on it for ever.
TEST_F(HexRulesTest, TerminalAsTheHexFileIsRefusedAtOnce) {
  const testing_support::PseudoTerminal tty;
  ASSERT_TRUE(tty.ok());
  expectRefused(tty.slavePath(), tty.slavePath() + " is a terminal, not a HEX file\n");
}

}  // namespace
}  // namespace e2e
