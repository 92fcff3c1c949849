// --base on the real binary, the simulated chip holding a known flash at the
// start: which sectors get frames, the erases, the flash at the end and the
// exit status; a base that is wrong costs a full pass, never the image; a
// base or an image file that cannot be read is refused before the chip
// hears a frame. Saved images stand in for HEX files, as input and as base.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/hex_record.h"
#include "support/json_value.h"
#include "support/tool_run.h"

namespace e2e {
namespace {

using Image = std::vector<uint8_t>;
using SectorFrames = std::map<int, int>;

constexpr size_t kSector = sim::kSectorSize;

// Code-like bytes in sectors 0 to 9, a little data in 40, the checksum.
Image newImage() {
  Image image(sim::kFlashSize, kBlank);
  for (size_t i = 0; i < 10 * kSector; ++i)
    image[i] = static_cast<uint8_t>((i * 131 + i / 7) % 251);
  for (size_t i = 0; i < 304; ++i)
    image[40 * kSector + 96 + i] = static_cast<uint8_t>(i % 255);  // never blank
  sim::storeChecksum(image);
  return image;
}

// `image` with one byte of `sector` changed, and its checksum to match.
Image changedIn(Image image, size_t sector) {
  image[sector * kSector + 1000] ^= 0x5A;
  sim::storeChecksum(image);
  return image;
}

// Intel HEX of every non-blank 16-byte line, under extended linear addresses,
// leaving the checksum to the tool as a compiler's file does.
std::string toHex(Image image) {
  for (size_t i = kChecksumOffset; i < image.size(); ++i)
    image[i] = kBlank;
  std::string hex;
  uint16_t upper = 0;
  for (size_t at = 0; at < image.size(); at += 16) {
    const std::vector<uint8_t> line(image.begin() + static_cast<std::ptrdiff_t>(at),
                                    image.begin() + static_cast<std::ptrdiff_t>(at + 16));
    if (std::all_of(line.begin(), line.end(), [](uint8_t b) { return b == kBlank; }))
      continue;
    if (at >> 16 != upper) {
      upper = static_cast<uint16_t>(at >> 16);
      hex += testing_support::hexRecord(
                 0x04, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)}) +
             "\n";
    }
    hex += testing_support::hexRecord(0x00, static_cast<uint16_t>(at), line) + "\n";
  }
  return hex + ":00000001FF\n";
}

std::vector<int> then(std::vector<int> first, const std::vector<int>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// "0:687 63:12" from the chip's report.
SectorFrames parseSectorFrames(const std::string& text) {
  SectorFrames frames;
  std::istringstream words(text);
  std::string word;
  while (words >> word)
    frames[std::stoi(word.substr(0, word.find(':')))] = std::stoi(word.substr(word.find(':') + 1));
  return frames;
}

// The frames that each sector in `sectors` got in the full flash, summed.
SectorFrames framesOf(const SectorFrames& full, const std::vector<int>& sectors) {
  SectorFrames frames;
  for (const int sector : sectors)
    frames[sector] += full.at(sector);
  return frames;
}

class BaseFlashTest : public E2eTest {
 protected:
  std::string file(const std::string& name, const Image& image) {
    const std::string at = path(name);
    writeFile(at, image.data(), image.size());
    return at;
  }
  std::string hexFile(const std::string& name, const Image& image) {
    const std::string at = path(name);
    testing_support::writeText(at, toHex(image));
    return at;
  }

  // A run of `input` over `base` into a chip whose flash holds `chip`.
  SandboxRun flash(const Image& chip, const std::string& input, const std::string& base,
                   std::vector<std::string> toolArgs = {}) {
    toolArgs.insert(toolArgs.begin(), {"--base", base});
    return run(withChipTimes({"--initial-flash", file("chip.bin", chip), "--expect-bin",
                              file("expected.bin", newImage())}),
               input, toolArgs);
  }

  // Each sector's frames in a full flash of the new image, onto a blank chip.
  const SectorFrames& fullFlashFrames() {
    if (full_.empty()) {
      const SandboxRun r = run(withChipTimes({}), hexFile("full.hex", newImage()));
      EXPECT_EQ(r.status, 0) << E2E_RUN_TRACE(r);
      full_ = parseSectorFrames(r.value("sector_frames"));
      EXPECT_EQ(full_.size(), 64u);
    }
    return full_;
  }

  testing_support::JsonValue result() {
    std::string error;
    const auto value =
        testing_support::parseJson(testing_support::readText(path("result.json")), error);
    EXPECT_TRUE(value.has_value()) << error;
    return value.value_or(testing_support::JsonValue{});
  }

  SectorFrames full_;
};

std::string member(const testing_support::JsonValue& object, const std::string& key) {
  const testing_support::JsonValue* value = object.find(key);
  if (value == nullptr)
    return "<no " + key + ">";
  if (value->kind == testing_support::JsonValue::Kind::Bool)
    return value->boolean ? "true" : "false";
  return value->kind == testing_support::JsonValue::Kind::String ? value->text : value->number;
}

struct BaseCase {
  const char* name;
  bool inputIsImage;        // the new image as a saved image, not HEX
  bool baseIsImage;         // the base as a saved image
  bool chipHoldsBase;       // else the chip holds the base with sector 20 changed
  size_t changedSector;     // of the new image against the base; 64: none
  std::vector<int> erases;  // in order
  const char* crcChecks;
};

void PrintTo(const BaseCase& c, std::ostream* os) {
  *os << c.name;
}

class BaseRowTest : public BaseFlashTest, public ::testing::WithParamInterface<BaseCase> {};

TEST_P(BaseRowTest, WritesWhatDiffersAndEndsWithTheNewImage) {
  const BaseCase& c = GetParam();
  const SectorFrames& full = fullFlashFrames();
  const Image image = newImage();
  const Image base = c.changedSector < 64 ? changedIn(image, c.changedSector) : image;
  const Image chip = c.chipHoldsBase ? base : changedIn(base, 20);
  const std::string input = c.inputIsImage ? file("new.bin", image) : hexFile("new.hex", image);
  const std::string baseFile = c.baseIsImage ? file("base.bin", base) : hexFile("base.hex", base);
  const SandboxRun r = flash(chip, input, baseFile, {"--result", path("result.json")});
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);

  EXPECT_EQ(r.status, 0) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.value("flash_matches"), "1") << r.value("flash_first_difference");
  EXPECT_EQ(erasedSectors(r.out), c.erases);
  EXPECT_EQ(parseSectorFrames(r.value("sector_frames")), framesOf(full, c.erases));
  EXPECT_EQ(r.value("crc_checks"), c.crcChecks);
  EXPECT_EQ(r.value("crc_passed"), "1");
  EXPECT_EQ(r.value("misuse"), "0") << r.value("misuse_line");
  EXPECT_EQ(r.err, "");

  const std::set<int> erased(c.erases.begin(), c.erases.end());
  const auto json = result();
  EXPECT_EQ(member(json, "outcome"), "flashed");
  EXPECT_EQ(member(json, "flash_may_have_changed"), "true");
  EXPECT_EQ(member(json, "sectors_erased"), std::to_string(erased.size()));
  EXPECT_EQ(member(json, "sectors_skipped"), std::to_string(64 - erased.size()));
}

INSTANTIATE_TEST_SUITE_P(Rows, BaseRowTest,
                         ::testing::Values(
                             // One data sector changed: that sector and the checksum's.
                             BaseCase{"OneSectorChanged", false, false, true, 5, {5, 63}, "1"},
                             // Nothing differs: the checksum's sector alone, so that the chip
                             // checks its flash against this image's checksum.
                             BaseCase{"SameImage", false, false, true, 64, {63}, "1"},
                             // The chip does not hold the base: its check fails after the two
                             // sectors, and the next pass writes every one.
                             BaseCase{"WrongBaseCostsAFullPass", false, false, false, 5,
                                      then({5, 63}, ascending(0, 63)), "2"},
                             // The chip holds another image, whose own checksum its check would
                             // pass: once the last sector is this image's, the check fails.
                             BaseCase{"SameImageButTheChipHoldsAnother", false, false, false, 64,
                                      then({63}, ascending(0, 63)), "2"},
                             BaseCase{
                                 "ImageFilesAsInputAndAsBase", true, true, true, 5, {5, 63}, "1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// What shows the sectors left out: a line of the log before the writes, and
// the detail of the last line in place.
TEST_F(BaseFlashTest, TheLogAndTheLastLineNameTheSectorsLeftAsTheyWere) {
  const Image image = newImage();
  const std::string base = file("base.bin", changedIn(image, 5));
  // As a program that keeps the chip's firmware calls it.
  SandboxRun r = flash(changedIn(image, 5), hexFile("new.hex", image), base,
                       {"--progress=plain", "--restart", "--result", path("result.json")});
  SKIP_WITHOUT_SANDBOX(r);
  EXPECT_EQ(r.status, 0) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.value("resets"), "2");  // --restart: once more at the end
  EXPECT_EQ(member(result(), "sectors_skipped"), "62");
  EXPECT_NE(r.out.find(" Leaving sectors 0-4, 6-62 as they are\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(" Done\n")) << r.out;

  r = flash(image, hexFile("new.hex", image), file("same.bin", image));
  EXPECT_EQ(r.status, 0) << E2E_RUN_TRACE(r);
  EXPECT_TRUE(finalDraw(r.out).ends_with(" Done (sectors 0-62 left as they were)"))
      << finalDraw(r.out);
}

// --check reads a saved image as it reads the HEX file it came from, and
// with a base tells how many sectors a flash would rewrite.
TEST_F(BaseFlashTest, CheckSummarizesImagesAsHexAndCountsTheSectorsToRewrite) {
  const Image image = newImage();
  const std::string hex = hexFile("new.hex", image);
  const std::string saved = file("new.bin", image);
  const auto check = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"uartflash", "--check"});
    return testing_support::runTool(args);
  };
  const auto fromHex = check({hex});
  const auto fromImage = check({saved});
  EXPECT_EQ(fromHex.status, 0) << fromHex.err;
  EXPECT_EQ(fromImage.status, 0) << fromImage.err;
  EXPECT_EQ(fromImage.out.substr(saved.size()), fromHex.out.substr(hex.size()));
  EXPECT_NE(fromHex.out.find(": 20784 data bytes in 11 of 64 sectors, "), std::string::npos)
      << fromHex.out;

  const auto overBase = check({"--base", file("base.bin", changedIn(changedIn(image, 7), 3)), hex});
  EXPECT_EQ(overBase.status, 0) << overBase.err;
  EXPECT_EQ(overBase.out, fromHex.out + hex + " against the base " + path("base.bin") +
                              ": a flash would rewrite 3 of 64 sectors (3, 7, 63)\n");
  const auto same = check({saved, "--base", hex});
  EXPECT_TRUE(same.out.ends_with(": a flash would rewrite 1 of 64 sectors (63)\n")) << same.out;
  const auto refused = check({hex, "--base", path("missing.bin")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("the base " + path("missing.bin") + " was not read"),
            std::string::npos)
      << refused.err;
}

// The base is input: neither the result nor a saved image may replace it,
// by whatever name.
TEST_F(BaseFlashTest, OutputsNamingTheBaseAreRefusedAndLeaveIt) {
  const Image image = newImage();
  const std::string base = file("base.bin", image);
  const std::string link = path("link.bin");
  ASSERT_EQ(symlink(base.c_str(), link.c_str()), 0);
  const std::string hex = hexFile("new.hex", image);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"uartflash", "--base", base, "--result", link, hex, "/dev/null"},
           {"uartflash", "--check", "--save-image", base, "--base", link, hex}}) {
    const auto r = testing_support::runTool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(" is the base "), std::string::npos) << r.err;
    EXPECT_EQ(testing_support::readText(base), std::string(image.begin(), image.end()));
  }
}

// Refused before the chip is touched: not one frame, not one reset.
TEST_F(BaseFlashTest, UnreadableInputOrBaseIsRefusedBeforeAnyFrame) {
  const Image image = newImage();
  Image wrongChecksum = image;
  wrongChecksum[3] ^= 1;
  const std::string hex = hexFile("new.hex", image);
  const std::string text = path("notes.txt");
  testing_support::writeText(text, "release notes\n");
  const std::string truncated = path("truncated.bin");
  writeFile(truncated, image.data(), image.size() / 2);
  const struct {
    const char* what;
    std::string input;
    std::string base;
    std::string message;
  } cases[] = {
      {"a base that is not there", hex, path("missing.hex"), "Failed to open "},
      {"a base that is no HEX file", hex, text, "line 'release notes' does not start with :"},
      {"a base whose checksum is wrong", hex, file("wrong.bin", wrongChecksum),
       "are not the checksum of the others"},
      {"a truncated image as input", truncated, file("base.bin", image),
       "a binary file of 65536 bytes"},
      {"a truncated image as base", hex, truncated, "a binary file of 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SandboxRun r = flash(image, c.input, c.base);
    SKIP_WITHOUT_SANDBOX(r);
    EXPECT_EQ(r.status, 1) << E2E_RUN_TRACE(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.value("frames"), "0");
    EXPECT_EQ(r.value("resets"), "0");
    EXPECT_EQ(r.value("flash_matches"), "1");  // the chip still holds what it held
  }
}

}  // namespace
}  // namespace e2e
