// The keeper reads the result the tool writes: the tool's own formatter makes
// the text, so the two cannot drift apart unnoticed.

#include "keeper/tool_result.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/run_result.h"

namespace {

// Passes records through formatRunResult and back through parseToolResult, then damages such text
// to see it rejected. A filled record and a default one cover both values of each flag.
TEST(ToolResult, ReadsWhatTheToolWrites) {
  RunRecord record;
  // The quotes in the name must be escaped by the writer, or the text would not parse.
  record.hexFile = "fw \"1\".hex";
  record.imageChecksum = 0x1A2B3C4D;
  record.eraseSent = true;
  record.crcChecksFailed = 3;
  record.chipAnswered = true;
  std::optional<ToolResult> result =
      parseToolResult(formatRunResult(RunOutcome::Failed, record, 9));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outcome, "failed");
  // Follows from eraseSent: once an erase went out, the old contents can no longer be counted on.
  EXPECT_TRUE(result->flashMayHaveChanged);
  EXPECT_TRUE(result->chipAnswered);
  EXPECT_EQ(result->crcChecksFailed, 3);
  EXPECT_EQ(result->imageChecksum, "0x1A2B3C4D");

  result = parseToolResult(formatRunResult(RunOutcome::Refused, RunRecord{}, 0));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outcome, "refused");
  EXPECT_FALSE(result->flashMayHaveChanged);
  EXPECT_FALSE(result->chipAnswered);
  // A run without a checksum reads back as an empty string, not as a zero.
  EXPECT_EQ(result->imageChecksum, "");
}

// Truncated text, trailing data and missing fields all give no result, so a half-written file
// cannot pass as a flash that succeeded.
TEST(ToolResult, AnythingButOneWholeObjectIsNoResult) {
  const std::string whole = formatRunResult(RunOutcome::Flashed, RunRecord{}, 1);
  for (const std::string& text :
       {std::string(""), whole.substr(0, whole.size() / 2), whole + "{}", std::string("{}"),
        std::string("{\"outcome\":\"flashed\"}"), std::string("[\"flashed\"]"),
        std::string("{\"outcome\":flashed,\"flash_may_have_changed\":true}")}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseToolResult(text).has_value());
  }
}

}  // namespace
