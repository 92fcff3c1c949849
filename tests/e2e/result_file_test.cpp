// --result on the real binary: every way a run can end leaves one JSON
// object that a strict reader accepts, and whose facts agree with what the
// simulated chip saw.

#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/fifo_feeder.h"
#include "support/json_value.h"
#include "support/tool_run.h"

namespace e2e {
namespace {

using testing_support::JsonValue;

// The members in the order the tool writes them.
const std::vector<std::string> kMembers = {
    "outcome",        "flash_may_have_changed", "hex_file",        "image_checksum", "tty",
    "sectors_erased", "sectors_programmed",     "sectors_skipped", "retries",        "duration_ms",
    "chip_answered",  "crc_checks_failed"};

// The four bytes are joined most significant first, so 12 34 AB CD gives "0x1234ABCD", always with
// eight upper-case digits. The image must reach at least four bytes past kChecksumOffset, as
// nothing here checks its size.
std::string checksumText(const std::vector<uint8_t>& image) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i)
    value = (value << 8) | image[kChecksumOffset + i];
  char text[16];
  snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// Tests here call readResult() first and then look at single members through text(). The retry
// counts are the exception: readResult() leaves them in retried_, so they describe the last result
// read.
class ResultFileTest : public E2eTest {
 protected:
  // The result file, parsed: one object, one newline after it, the members
  // of the format and no others.
  JsonValue readResult() {
    const std::string text = testing_support::readText(path("result.json"));
    // One newline in the whole text, together with the ending checked next, means that the object
    // stands on a single line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_TRUE(text.ends_with("}\n")) << text;
    std::string error;
    const std::optional<JsonValue> value = testing_support::parseJson(text, error);
    EXPECT_TRUE(value.has_value()) << error << "\n" << text;
    // A function that returns a value cannot use ASSERT, so a text that does not parse is reported
    // above and an empty value goes back to the caller. retried_ then stays as it was.
    if (!value)
      return {};
    EXPECT_EQ(value->kind, JsonValue::Kind::Object);
    std::vector<std::string> names;
    for (const auto& member : value->members)
      names.push_back(member.first);
    // Comparing the whole vectors catches a missing, extra, repeated or reordered member in one
    // step.
    EXPECT_EQ(names, kMembers) << text;
    // The nested object is flattened to strings such as "pass=1", in file order. The numbers are
    // compared as written, so 1.0 would not pass for 1.
    const JsonValue* retries = value->find("retries");
    if (retries != nullptr) {
      std::vector<std::string> levels;
      for (const auto& member : retries->members)
        levels.push_back(member.first + "=" + member.second.number);
      retried_ = levels;
    }
    // No temporary file is left beside it.
    EXPECT_EQ(scratchEntries("result.json"), 1);
    return *value;
  }

  // Counts by prefix and not by exact name: a leftover such as result.json.tmp would raise the
  // count from 1 to 2. Subdirectories are not searched.
  int scratchEntries(const std::string& prefix) const {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      if (entry.path().filename().string().starts_with(prefix))
        ++count;
    return count;
  }

  // Strings keep their quotes, so the JSON string "null" and a real null stay apart in a
  // comparison. A missing member or an array or object gives a marker in angle brackets, which
  // fails the comparison with a readable message. Characters in strings are not escaped again.
  static std::string text(const JsonValue& object, const std::string& key) {
    const JsonValue* member = object.find(key);
    if (member == nullptr)
      return "<missing>";
    switch (member->kind) {
      case JsonValue::Kind::Null:
        return "null";
      case JsonValue::Kind::Bool:
        return member->boolean ? "true" : "false";
      case JsonValue::Kind::String:
        return "\"" + member->text + "\"";
      case JsonValue::Kind::Number:
        return member->number;
      default:
        return "<not a scalar>";
    }
  }

  std::vector<std::string> retried_;
};

// The order matters, as the levels are compared as a vector in the order of the file.
const std::vector<std::string> kNoRetries = {"pass=0", "sector=0", "restart=0"};

TEST_F(ResultFileTest, FlashedRunNamesItsFileChecksumTtyAndSectors) {
  std::vector<uint8_t> image;
  // With sectors of 2048 bytes the data falls in sectors 0 to 2 and in sector 62, and the checksum
  // in 63. Most of the flash stays blank, so the counts of erased and programmed sectors are told
  // apart.
  const std::string hex = makeHex(Converter::SrecCat, {{0, 6000}, {0x1F000, 1000}}, image);
  const SandboxRun r = run(withChipTimes({"--expect-bin", writeImage(image)}), hex,
                           {"--result", path("result.json")});
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
  expectCleanFlash(r);
  const JsonValue result = readResult();
  EXPECT_EQ(text(result, "outcome"), "\"flashed\"");
  EXPECT_EQ(text(result, "flash_may_have_changed"), "true");
  EXPECT_EQ(text(result, "hex_file"), "\"" + hex + "\"");
  EXPECT_EQ(text(result, "image_checksum"), "\"" + checksumText(image) + "\"");
  // The test does not choose the tty, so it can only ask for an absolute path.
  EXPECT_TRUE(text(result, "tty").starts_with("\"/")) << text(result, "tty");
  EXPECT_EQ(text(result, "sectors_erased"), "64");
  EXPECT_EQ(text(result, "sectors_programmed"), r.value("sectors_programmed"));
  EXPECT_EQ(retried_, kNoRetries);
  // std::stoll throws on a marker such as "<missing>", which also fails the test.
  const int64_t duration = std::stoll(text(result, "duration_ms"));
  EXPECT_GT(duration, 0);
  EXPECT_LE(duration, r.number("wall_ms"));
}

TEST_F(ResultFileTest, RetriesAreCountedAtTheirLevel) {
  std::vector<uint8_t> image;
  const std::string hex = makeHex(Converter::SrecCat, {{0, 3000}}, image);
  // The 50th continue-write goes unanswered once: one sector retry after one
  // chip restart. The first CRC check fails: one whole-flash retry.
  const SandboxRun r = run(withChipTimes({"--expect-bin", writeImage(image), "--fault",
                                          "continue:noanswer:50:1", "--crc-failures", "1"}),
                           hex, {"--result", path("result.json")});
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.status, 0) << E2E_RUN_TRACE(r);
  const JsonValue result = readResult();
  EXPECT_EQ(text(result, "outcome"), "\"flashed\"");
  // The chip restart that belongs to the sector retry is not counted under "restart", which stays
  // 0.
  EXPECT_EQ(retried_, (std::vector<std::string>{"pass=1", "sector=1", "restart=0"}));
  EXPECT_EQ(text(result, "chip_answered"), "true");
  EXPECT_EQ(text(result, "crc_checks_failed"), "1");
}

// One way for a run to end without success, with what the result file and the chip must then say.
// Without a trigger, the chip options or the bad file alone end the run.
struct EndCase {
  const char* name;
  std::vector<std::string> chipOptions;
  bool badHex;                            // the HEX file has a bad record
  std::optional<SignalOnOutput> trigger;  // cancels the run
  const char* outcome;
  const char* changed;
  const char* resets;  // the chip's count
  // False expects a null tty: a refused HEX file ends the run with no tty named, while a missing
  // GPIO export is reported with one.
  bool ttyNamed;
  const char* answered;
};

TEST_F(ResultFileTest, FailedRefusedAndCancelledRunsSayWhetherTheFlashMayHaveChanged) {
  std::vector<uint8_t> image;
  const std::string goodHex = makeHex(Converter::SrecCat, {{0, 9000}}, image);
  const std::string badHex = path("bad.hex");
  // The bytes of the first record sum to 0x01, so its checksum should be 0xFF and the 0xFE here is
  // refused.
  testing_support::writeText(badHex, ":0100000000FE\n:00000001FF\n");
  const std::vector<EndCase> cases = {
      {"a HEX file refused", {}, true, std::nullopt, "refused", "false", "0", false, "false"},
      {"no GPIO export here",
       {"--gpio=no-export"},
       false,
       std::nullopt,
       "refused",
       "false",
       "0",
       true,
       "false"},
      {"a chip that never answers its enable",
       {"--silent-enables", "1000"},
       false,
       std::nullopt,
       "failed",
       "false",
       "1",
       true,
       "false"},
      {"the line hangs up at the third erase",
       {"--fault", "erase:hangup:3"},
       false,
       std::nullopt,
       "failed",
       "true",
       "1",
       true,
       "true"},
      {"SIGINT in sector 1",
       {},
       false,
       SignalOnOutput{"Sector  1/63", SIGINT},
       "cancelled",
       "true",
       "1",
       true,
       "true"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise the result of the case before could be read as this one's. Removing a file that
    // does not exist is no error, which covers the first case.
    std::filesystem::remove(path("result.json"));
    const SandboxRun r = run(withChipTimes(c.chipOptions), c.badHex ? badHex : goodHex,
                             {"--result", path("result.json")}, c.trigger);
    SKIP_WITHOUT_SANDBOX(r);
    ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
    EXPECT_EQ(r.status, 1) << E2E_RUN_TRACE(r);
    EXPECT_EQ(r.value("resets"), c.resets);
    EXPECT_EQ(r.value("chip_in_reset"), "0");
    const JsonValue result = readResult();
    EXPECT_EQ(text(result, "outcome"), std::string("\"") + c.outcome + "\"");
    EXPECT_EQ(text(result, "flash_may_have_changed"), c.changed);
    EXPECT_EQ(text(result, "hex_file"), "\"" + (c.badHex ? badHex : goodHex) + "\"");
    EXPECT_EQ(text(result, "image_checksum"),
              c.badHex ? "null" : "\"" + checksumText(image) + "\"");
    EXPECT_EQ(text(result, "tty") != "null", c.ttyNamed) << text(result, "tty");
    EXPECT_EQ(text(result, "chip_answered"), c.answered);
    EXPECT_EQ(text(result, "crc_checks_failed"), "0");
    if (std::string(c.changed) == "false") {
      EXPECT_EQ(text(result, "sectors_erased"), "0");
    }
    if (std::string(c.outcome) == "refused") {
      EXPECT_EQ(r.value("frames"), "0");
    }
    // Of the cases above only the hang-up is both failed and changed. A new case with that pair
    // would be held to these numbers too.
    if (std::string(c.outcome) == "failed" && std::string(c.changed) == "true") {
      // The third erase went out and was never answered.
      EXPECT_EQ(text(result, "sectors_erased"), "2");
      EXPECT_EQ(retried_, kNoRetries);
    }
  }
}

TEST_F(ResultFileTest, CheckAndVerifyWriteTheirOwnOutcome) {
  std::vector<uint8_t> image;
  const std::string hex = makeHex(Converter::SrecCat, {{0, 2000}}, image);
  // --check needs no chip: the tool is run by itself.
  const testing_support::ToolRun r =
      testing_support::runTool({UARTFLASH_BINARY, "--check", hex, "--result", path("result.json")});
  EXPECT_EQ(r.status, 0) << r.err;
  const JsonValue checked = readResult();
  EXPECT_EQ(text(checked, "outcome"), "\"checked\"");
  EXPECT_EQ(text(checked, "flash_may_have_changed"), "false");
  EXPECT_EQ(text(checked, "tty"), "null");
  EXPECT_EQ(text(checked, "image_checksum"), "\"" + checksumText(image) + "\"");

  std::filesystem::remove(path("result.json"));
  // "--verify" takes the place of the HEX file on the sandbox's command line, so the tty that
  // follows becomes its operand. The chip starts with the image already in its flash.
  const SandboxRun verify = run(withChipTimes({"--initial-flash", writeImage(image)}), "--verify",
                                {"--result", path("result.json")});
  SKIP_WITHOUT_SANDBOX(verify);
  EXPECT_EQ(verify.status, 0) << E2E_RUN_TRACE(verify);
  const JsonValue verified = readResult();
  EXPECT_EQ(text(verified, "outcome"), "\"verified\"");
  EXPECT_EQ(text(verified, "flash_may_have_changed"), "false");
  EXPECT_EQ(text(verified, "hex_file"), "null");
  EXPECT_EQ(text(verified, "image_checksum"), "null");
  EXPECT_NE(text(verified, "tty"), "null");
}

// A result that an earlier run left would stand for this run if it were
// killed: it is gone before the HEX file is read. The HEX file itself, by any
// name, is never taken for the result.
TEST_F(ResultFileTest, EarlierResultIsGoneBeforeTheRunAndTheHexFileIsNeverTheResult) {
  const std::string result = path("result.json");
  // The old outcome differs from the "checked" expected below, so a leftover cannot pass for the
  // new result.
  ASSERT_TRUE(testing_support::writeText(result, "{\"outcome\":\"flashed\"}\n"));
  std::vector<uint8_t> image;
  const std::string hex = makeHex(Converter::SrecCat, {{0, 2000}}, image);
  const std::string hexText = testing_support::readText(hex);
  bool sent = false;
  // Starts as true, so that the test fails if the callback never runs.
  bool earlierResultSeen = true;
  // The FIFO gives a view into the middle of the run: the callback looks for the old result before
  // it hands over the text, so the tool cannot have read any of the HEX file by then. The second
  // call returns false, as the one block holds the whole file.
  testing_support::FifoFeeder feeder(
      path("fifo.hex"),
      [&](std::string& block) {
        if (sent)
          return false;
        earlierResultSeen = std::filesystem::exists(result);
        block = hexText;
        sent = true;
        return true;
      },
      testing_support::FifoFeeder::AtEnd::Close);
  const testing_support::ToolRun r =
      testing_support::runTool({UARTFLASH_BINARY, "--check", path("fifo.hex"), "--result", result});
  // The callback writes to local variables by reference, so the feeder is stopped before they are
  // read.
  feeder.stop();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(sent);
  EXPECT_FALSE(earlierResultSeen);
  EXPECT_EQ(text(readResult(), "outcome"), "\"checked\"");

  const std::string link = path("link.hex");
  // Without the link the tool would find an unused name and no reason to refuse, and the checks
  // below would mean nothing.
  ASSERT_EQ(symlink(hex.c_str(), link.c_str()), 0);
  const testing_support::ToolRun onHex =
      testing_support::runTool({UARTFLASH_BINARY, "--check", hex, "--result", link});
  EXPECT_EQ(onHex.status, 1);
  EXPECT_NE(onHex.err.find(" is the HEX file "), std::string::npos) << onHex.err;
  EXPECT_EQ(testing_support::readText(hex), hexText);
}

}  // namespace
}  // namespace e2e
