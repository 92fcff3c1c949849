/*
 * Checks the pieces of the result a run reports: the quoting of strings, the choice of the outcome
 * and the finished JSON line. Strings are written by the code under test and read back with a
 * separate parser, so they are judged by what a reader gets. The line itself is compared character
 * by character, which also fixes the order of its keys.
 */
#include "app/run_result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json_value.h"

namespace {

using testing_support::JsonValue;
using testing_support::parseJson;

struct StringCase {
  std::string raw;      // as a path may hold it
  std::string decoded;  // what a JSON reader gets back
};

// Paths are bytes: whatever they hold, the result stays valid JSON, and
// valid UTF-8 comes back unchanged.
TEST(RunResult, StringsReadBackAsWrittenOrWithReplacementCharacters) {
  // U+FFFD in UTF-8.
  const std::string replacement = "\xef\xbf\xbd";
  // Each byte that is not part of valid UTF-8 gets a replacement character of its own, not one per
  // broken sequence: the cut-off e2 82 gives two, the encoded surrogate ed a0 80 three. Control
  // characters are valid and have to survive.
  const std::vector<StringCase> cases = {
      {"/dev/ttyS1", "/dev/ttyS1"},
      {"say \"hi\"\\now", "say \"hi\"\\now"},
      {std::string("a\x01\n\t\x1b[2J\x7f", 9), std::string("a\x01\n\t\x1b[2J\x7f", 9)},
      {"fw-\xc3\xa9t\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x98\x80.hex",
       "fw-\xc3\xa9t\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x98\x80.hex"},
      {"bad\xff", "bad" + replacement},
      {"cut\xe2\x82", "cut" + replacement + replacement},
      {"overlong\xc0\xaf", "overlong" + replacement + replacement},
      {"surrogate\xed\xa0\x80", "surrogate" + replacement + replacement + replacement},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string error;
    const std::optional<JsonValue> value = parseJson(jsonString(c.raw), error);
    // The value is dereferenced below, so a failed parse has to end the test here.
    ASSERT_TRUE(value.has_value()) << error << " in " << jsonString(c.raw);
    EXPECT_EQ(value->kind, JsonValue::Kind::String);
    EXPECT_EQ(value->text, c.decoded);
  }
}

// The two flags are success and cancellation. A success is named after its action, whether or not
// the board was touched. Otherwise cancellation comes first, and only then does the board decide:
// untouched means Refused, touched means Failed.
TEST(RunResult, OutcomeFollowsSuccessCancellationAndTheBoard) {
  RunRecord untouched;
  RunRecord touched;
  touched.boardTouched = true;
  EXPECT_EQ(runOutcome(CommandAction::Flash, true, false, touched), RunOutcome::Flashed);
  EXPECT_EQ(runOutcome(CommandAction::Check, true, false, untouched), RunOutcome::Checked);
  EXPECT_EQ(runOutcome(CommandAction::ReadChip, true, false, touched), RunOutcome::Read);
  EXPECT_EQ(runOutcome(CommandAction::Verify, true, false, touched), RunOutcome::Verified);
  EXPECT_EQ(runOutcome(CommandAction::Flash, false, false, untouched), RunOutcome::Refused);
  EXPECT_EQ(runOutcome(CommandAction::Flash, false, false, touched), RunOutcome::Failed);
  EXPECT_EQ(runOutcome(CommandAction::Verify, false, true, touched), RunOutcome::Cancelled);
  EXPECT_EQ(runOutcome(CommandAction::Flash, false, true, untouched), RunOutcome::Cancelled);
}

TEST(RunResult, FormatIsOneObjectOnOneLine) {
  RunRecord record;
  record.hexFile = "fw.hex";
  record.imageChecksum = 0x1A2B3C4D;
  record.ttyPath = "/dev/ttyS1";
  record.eraseSent = true;
  // Sets all 64 bits. The line reports how many sectors are set, not which: 64 erased here, and 2
  // programmed for sectors 0 and 63.
  record.sectorsErased.set();
  record.sectorsProgrammed.set(0);
  record.sectorsProgrammed.set(63);
  record.passRetries = 1;
  record.sectorRetries = 2;
  record.restartRetries = 3;
  record.chipAnswered = true;
  record.crcChecksFailed = 1;
  // The duration comes from the argument, not from the record.
  EXPECT_EQ(formatRunResult(RunOutcome::Flashed, record, 3812),
            "{\"outcome\":\"flashed\",\"flash_may_have_changed\":true,\"hex_file\":\"fw.hex\","
            "\"image_checksum\":\"0x1A2B3C4D\",\"tty\":\"/dev/ttyS1\",\"sectors_erased\":64,"
            "\"sectors_programmed\":2,\"retries\":{\"pass\":1,\"sector\":2,\"restart\":3},"
            "\"duration_ms\":3812,\"chip_answered\":true,\"crc_checks_failed\":1}\n");
  // In a fresh record the texts and the checksum are null rather than empty or zero, while the
  // counters are plain zeros.
  EXPECT_EQ(formatRunResult(RunOutcome::Refused, RunRecord{}, 0),
            "{\"outcome\":\"refused\",\"flash_may_have_changed\":false,\"hex_file\":null,"
            "\"image_checksum\":null,\"tty\":null,\"sectors_erased\":0,"
            "\"sectors_programmed\":0,\"retries\":{\"pass\":0,\"sector\":0,\"restart\":0},"
            "\"duration_ms\":0,\"chip_answered\":false,\"crc_checks_failed\":0}\n");
}

}  // namespace
