// HEX files written by real tools: GNU objcopy (extended segment addresses
// past 64 KB, a start record when the data is moved) and srec_cat (extended
// linear addresses).

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "console/status_line.h"
#include "image/crc32.h"
#include "image/hex_reader.h"
#include "image/temp_dir.h"
#include "support/capture.h"

namespace {

using testing_support::CapturedOutput;
using testing_support::TempDir;

struct ToolCase {
  const char* tool;
  size_t size;
  size_t offset;
};

std::string hex(size_t value) {
  char text[32];
  snprintf(text, sizeof text, "0x%zX", value);
  return text;
}

std::string convertCommand(const ToolCase& c, const std::string& in, const std::string& out) {
  if (std::string(c.tool) == "objcopy") {
    return "objcopy -I binary -O ihex --change-addresses " + hex(c.offset) + " " + in + " " + out;
  }
  return "srec_cat " + in + " -binary -offset " + hex(c.offset) + " -o " + out + " -intel";
}

class RealToolHexTest : public ::testing::TestWithParam<ToolCase> {};

TEST_P(RealToolHexTest, ImageIsTheBinaryPaddedWithItsChecksum) {
  const ToolCase& c = GetParam();
  TempDir dir;
  std::vector<uint8_t> binary(c.size);
  std::mt19937 random(static_cast<unsigned>(c.size * 31 + c.offset));
  for (uint8_t& b : binary)
    b = static_cast<uint8_t>(random());
  const std::string in = dir.write(
      "in.bin", std::string_view(reinterpret_cast<const char*>(binary.data()), binary.size()));
  const std::string out = dir.file("out.hex");
  const std::string command = convertCommand(c, in, out);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  resetStatusLineLength();
  CapturedOutput capture;
  const FirmwareImage image = readHexFile(out.c_str());
  capture.finish();

  FirmwareImage expected(kFlashSize, 0xFF);
  for (size_t i = 0; i < binary.size() && c.offset + i < kChecksumOffset; ++i) {
    expected[c.offset + i] = binary[i];
  }
  const uint32_t crc = computeCrc32(expected.data(), kChecksumOffset);
  for (size_t i = 0; i < 4; ++i)
    expected[kChecksumOffset + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  EXPECT_EQ(image, expected);
  // Start records may be noticed on stdout; stderr holds nothing but wipes.
  EXPECT_EQ(capture.err().find_first_not_of("\r "), std::string::npos) << capture.err();
}

std::vector<ToolCase> toolCases() {
  const std::vector<std::pair<size_t, size_t>> layouts = {
      {100, 0}, {40960, 0}, {70000, 0}, {131068, 0}, {131072, 0}, {70000, 0x5000}, {1000, 0x1F000},
  };
  std::vector<ToolCase> cases;
  for (const char* tool : {"objcopy", "srec_cat"}) {
    for (const auto& [size, offset] : layouts)
      cases.push_back({tool, size, offset});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Tools, RealToolHexTest, ::testing::ValuesIn(toolCases()),
                         [](const ::testing::TestParamInfo<ToolCase>& info) {
                           std::string name = info.param.tool;
                           if (name == "srec_cat")
                             name = "srecCat";
                           return name + "_" + std::to_string(info.param.size) + "_at_" +
                                  std::to_string(info.param.offset);
                         });

}  // namespace
