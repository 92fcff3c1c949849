// HEX files written by real tools: GNU objcopy (extended segment addresses
// past 64 KB, a start record when the data is moved) and srec_cat (extended
// linear addresses); such files joined, and such files damaged.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "console/status_line.h"
#include "image/hex_reader.h"
#include "sim/chip/crc32_mpeg2.h"
#include "support/capture.h"
#include "support/temp_dir.h"

namespace {

using testing_support::CapturedOutput;
using testing_support::TempDir;

struct ToolCase {
  const char* tool;
  size_t size;
  size_t offset;
  bool padded = false;  // filled with 0xFF up to the end of the flash
};

std::string hex(size_t value) {
  char text[32];
  snprintf(text, sizeof text, "0x%zX", value);
  return text;
}

std::string convertCommand(const ToolCase& c, const std::string& in, const std::string& out) {
  const std::string flashEnd = hex(kFlashSize);
  if (std::string(c.tool) == "objcopy") {
    const std::string pad = c.padded ? " --gap-fill 0xFF --pad-to " + flashEnd : "";
    return "objcopy -I binary -O ihex --change-addresses " + hex(c.offset) + pad + " " + in + " " +
           out;
  }
  const std::string fill = c.padded ? " -fill 0xFF 0 " + flashEnd : "";
  return "srec_cat " + in + " -binary -offset " + hex(c.offset) + fill + " -o " + out + " -intel";
}

class RealToolHexTest : public ::testing::TestWithParam<ToolCase> {};

TEST_P(RealToolHexTest, ImageIsTheBinaryPaddedWithItsChecksum) {
  const ToolCase& c = GetParam();
  TempDir dir;
  std::vector<uint8_t> binary(c.size);
  std::mt19937 random(static_cast<unsigned>(c.size * 31 + c.offset));
  for (uint8_t& b : binary)
    b = static_cast<uint8_t>(random());
  // Where the checksum goes a file may only pad.
  for (size_t i = kChecksumOffset; i < kFlashSize; ++i) {
    if (i >= c.offset && i - c.offset < binary.size())
      binary[i - c.offset] = 0xFF;
  }
  const std::string in = dir.write(
      "in.bin", std::string_view(reinterpret_cast<const char*>(binary.data()), binary.size()));
  const std::string out = dir.file("out.hex");
  const std::string command = convertCommand(c, in, out);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  Console console;
  CapturedOutput capture;
  const FirmwareImage image = readHexFile(console, out.c_str());
  capture.finish();

  FirmwareImage expected(kFlashSize, 0xFF);
  for (size_t i = 0; i < binary.size() && c.offset + i < kChecksumOffset; ++i) {
    expected[c.offset + i] = binary[i];
  }
  sim::storeChecksum(expected);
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
    // Full-size images padded by the tool: 0xFF where the checksum goes.
    cases.push_back({tool, 40960, 0, true});
    cases.push_back({tool, 1000, 0x1F000, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Tools, RealToolHexTest, ::testing::ValuesIn(toolCases()),
                         [](const ::testing::TestParamInfo<ToolCase>& info) {
                           std::string name = info.param.tool;
                           if (name == "srec_cat")
                             name = "srecCat";
                           return name + "_" + std::to_string(info.param.size) + "_at_" +
                                  std::to_string(info.param.offset) +
                                  (info.param.padded ? "_padded" : "");
                         });

// Two tool files joined as they are, each with its end-of-file record: the
// records after the first one still apply.
TEST(JoinedToolFiles, GiveBothParts) {
  TempDir dir;
  FirmwareImage expected(kFlashSize, 0xFF);
  std::string joined;
  for (const ToolCase& c : {ToolCase{"objcopy", 1000, 0}, ToolCase{"srec_cat", 600, 0x1F000}}) {
    std::string binary(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i)
      binary[i] = static_cast<char>(i * 13 + c.offset);
    std::copy(binary.begin(), binary.end(), expected.begin() + static_cast<ptrdiff_t>(c.offset));
    const std::string in = dir.write("part.bin", binary);
    const std::string out = dir.file("part.hex");
    const std::string command = convertCommand(c, in, out);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<uint8_t> text = testing_support::readBytes(out);
    joined.append(text.begin(), text.end());
  }
  sim::storeChecksum(expected);

  Console console;
  CapturedOutput capture;
  const FirmwareImage image = readHexFile(console, dir.write("joined.hex", joined).c_str());
  capture.finish();
  EXPECT_EQ(image, expected);
  EXPECT_EQ(capture.err().find_first_not_of("\r "), std::string::npos) << capture.err();
}

// The faults of a file seen in the field, made from a real objcopy file: a
// changed hex digit, and the file cut after some lines. Both are refused.
class DamagedToolFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> binary(kBinarySize);
    std::mt19937 random(kSeed);
    for (uint8_t& b : binary)
      b = static_cast<uint8_t>(random());
    const std::string in = dir.write(
        "in.bin", std::string_view(reinterpret_cast<const char*>(binary.data()), binary.size()));
    ASSERT_EQ(std::system(("objcopy -I binary -O ihex " + in + " " + dir.file("tool.hex")).c_str()),
              0);
    std::istringstream text(testing_support::readText(dir.file("tool.hex")));
    for (std::string line; std::getline(text, line);)
      lines.push_back(line + "\n");
    ASSERT_GT(lines.size(), kDamagedLine);
  }

  // Reads `content` and returns what the reader wrote to standard error
  // after its wipe; the image must be empty.
  std::string refusal(const std::string& content) {
    const std::string path = dir.write("damaged.hex", content);
    Console console;
    CapturedOutput capture;
    const FirmwareImage image = readHexFile(console, path.c_str());
    capture.finish();
    EXPECT_TRUE(image.empty());
    const std::string& err = capture.err();
    return err.substr(err.find_first_not_of("\r "));
  }

  static constexpr size_t kBinarySize = 40960;
  static constexpr unsigned kSeed = 1000;
  static constexpr size_t kDamagedLine = 1000;  // numbered from 1
  TempDir dir;
  std::vector<std::string> lines;  // objcopy's CR LF line ends kept
};

TEST_F(DamagedToolFileTest, ChangedDigitIsCaughtByTheRecordChecksum) {
  std::string& line = lines[kDamagedLine - 1];
  // The high digit of the first data byte moves by one: the sum of the
  // record by 16, the checksum it needs by 16 the other way.
  const size_t digit = 9;
  const bool down = line[digit] == 'F';
  line[digit] = down ? 'E' : line[digit] == '9' ? 'A' : static_cast<char>(line[digit] + 1);
  const std::string inFile = line.substr(line.find_last_not_of("\r\n") - 1, 2);
  const auto computed = static_cast<uint8_t>(std::stoul(inFile, nullptr, 16) + (down ? 16 : -16));
  char expected[64];
  snprintf(expected, sizeof expected, "on line %zu: the file has 0x%s, computed 0x%02X\n",
           kDamagedLine, inFile.c_str(), computed);
  std::string content;
  for (const std::string& l : lines)
    content += l;
  EXPECT_EQ(refusal(content), "checksum mismatch " + std::string(expected));
}

TEST_F(DamagedToolFileTest, FileCutAfterSomeLinesIsTakenForTruncated) {
  std::string content;
  for (size_t i = 0; i < kDamagedLine; ++i)
    content += lines[i];
  EXPECT_EQ(refusal(content), "no end-of-file record: the file may be truncated\n");
}

}  // namespace
