// A chip run that fails or is cancelled ends with one line on standard
// error, under every progress style: the reason, what the flash now holds
// (with the sectors erased and programmed as the simulated chip counts
// them) and what to do; the protocol reports stay on standard output.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

struct Ending {
  const char* name;
  std::vector<std::string> chip;
  const char* outcome;  // "Failed" or "Cancelled"
  const char* reason;
  bool changed;        // the flash may have changed
  const char* report;  // a protocol report that standard output still holds; null for none
  const char* resets;
};

// The last line, after any wipe of the live status line before it.
std::string lastLine(const std::string& text) {
  const size_t end = !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
  const size_t start = text.find_last_of("\n\r", end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1);
}

// One test per style, so that their slow dead-chip runs go side by side.
class ClosingLineTest : public E2eTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ClosingLineTest, FailedCancelledAndDeadChipRunsSayWhatTheyLeftThere) {
  const std::string style = GetParam();
  std::vector<uint8_t> image;
  const std::string hex = makeHex(Converter::SrecCat, {{0, 3000}}, image);
  const std::vector<Ending> endings = {
      {"line hung up at the third erase",
       {"--fault=erase:hangup:3"},
       "Failed",
       "The tty hung up",
       true,
       nullptr,
       "1"},
      {"cancelled in sector 2",
       {"--signal=SIGINT:frame=erase:3"},
       "Cancelled",
       "Cancelled by a signal",
       true,
       nullptr,
       "1"},
      {"dead chip",
       {"--fault=enable:noanswer:1:0"},
       "Failed",
       "The chip did not answer",
       false,
       "Response: <>\nExpected: <ac 53 aa 55>\n",
       "1"},
  };
  // A run that gave up after its retries ends the same way; its passes run
  // in-process on the simulated clock (tests/app/flash_steps_test.cpp).
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    const SandboxRun r = run(withChipTimes(e.chip), hex, {"--progress=" + style});
    SKIP_WITHOUT_SANDBOX(r);
    ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);
    EXPECT_EQ(r.status, 1) << E2E_RUN_TRACE(r);
    // The tool counts what the chip confirmed: an erase that a signal cut
    // short may have been done all the same.
    const std::string line = lastLine(r.err);
    std::string expected = std::string(e.reason) + ". The flash was not changed: nothing to undo.";
    if (e.changed) {
      std::smatch counts;
      ASSERT_TRUE(std::regex_search(line, counts, std::regex(R"(\(([0-9]+) sectors erased)")))
          << line;
      const int erased = std::stoi(counts[1].str());
      EXPECT_LE(erased, r.number("sectors_erased"));
      EXPECT_GE(erased, r.number("sectors_erased") - 1);
      expected = std::string(e.reason) + ". The flash may have changed (" + counts[1].str() +
                 " sectors erased, " + r.value("sectors_programmed") +
                 " programmed): flash it again, or roll back to the previous firmware.";
    }
    EXPECT_EQ(line, expected + "\n") << r.err;
    EXPECT_EQ(occurrences(r.err, expected), 1);
    EXPECT_EQ(r.out.find(expected), std::string::npos);
    if (e.report != nullptr) {
      EXPECT_NE(r.out.find(e.report), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.value("erase_commands") != "0", e.changed);
    EXPECT_EQ(r.value("resets"), e.resets);
    EXPECT_EQ(r.value("chip_in_reset"), "0");
    // The outcome keeps its place: drawn last on the status line, or the
    // line before the closing one.
    if (style == "none") {
      EXPECT_NE(r.err.find(std::string(e.outcome) + "\n" + expected), std::string::npos) << r.err;
    } else {
      EXPECT_TRUE(finalDraw(r.out).ends_with(std::string(" ") + e.outcome)) << finalDraw(r.out);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Styles, ClosingLineTest, ::testing::Values("live", "plain", "none"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace e2e
