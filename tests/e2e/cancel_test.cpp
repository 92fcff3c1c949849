// SIGINT, SIGTERM and SIGQUIT at each kind of moment of a run: the run unwinds in
// order and ends with exit status 1, "Cancelled" as the last text and never
// "Failed"; the reset line is given back and the tty closed.

#include <signal.h>
#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

// Far beyond a cancelled run; a run that ignored the signal waits this out.
constexpr const char* kLongCRCCheck = "--crc-busy-us=30000000";
constexpr int64_t kCancelledRunLimitMs = 20000;

struct CancelMoment {
  const char* name;
  std::vector<std::string> options;
  const char* when;      // the sandbox's --signal WHEN, or nullptr
  const char* onOutput;  // else the test signals when stdout shows this
  const char* resets;
  const char* eraseCommands;  // nullptr: depends on when the signal lands
  const char* countdown;      // the one countdown that shows, before the signal
};

void PrintTo(const CancelMoment& c, std::ostream* os) {
  *os << c.name;
}

const std::vector<CancelMoment> kMoments = {
    // During the first restart, as the line falls: no step sees it before
    // the run ends.
    {"FirstRestart", {}, "reset=1", nullptr, "1", "0", nullptr},
    // The chip stays silent; the signal comes with the second attempt.
    {"EnableAttempts",
     {"--fault=enable:noanswer:1:0"},
     "frame=enable:2",
     nullptr,
     "1",
     "0",
     nullptr},
    {"InSector", {}, "frame=continue:500", nullptr, "1", nullptr, nullptr},
    {"SectorCountdown",
     {"--fault=erase:noanswer:6"},
     nullptr,
     "Retrying sector in",
     "1",
     "6",
     "Retrying sector in"},
    // The chip restart after that countdown: the line falls, then the signal.
    {"ChipRestart",
     {"--fault=erase:noanswer:6"},
     "reset=2",
     nullptr,
     "2",
     "6",
     "Retrying sector in"},
    {"WholeFlashCountdown", {"--crc-failures=1"}, nullptr, "Retrying in", "1", "64", "Retrying in"},
    // The chip stays busy with its check; the tool stops polling it.
    {"CRCCheck", {kLongCRCCheck}, "frame=crc:1", nullptr, "1", "64", nullptr},
};

using CancelCase = std::tuple<CancelMoment, int>;

class CancelTest : public E2eTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelTest, EndsCancelledNotFailed) {
  const auto& [moment, signal] = GetParam();
  const std::string name = std::string("SIG") + sigabbrev_np(signal);
  std::vector<uint8_t> image;
  const std::string hex = makeHex(Converter::Objcopy, {{0, 40 * 1024}}, image);
  std::vector<std::string> options = withChipTimes(moment.options);  // later options win
  std::optional<SignalOnOutput> trigger;
  std::string rule;
  if (moment.when != nullptr) {
    rule = name + ":" + moment.when;
    options.push_back("--signal=" + rule);
  } else {
    trigger = SignalOnOutput{moment.onOutput, signal};
  }
  const SandboxRun r = run(options, hex, {}, trigger);
  SKIP_WITHOUT_SANDBOX(r);
  ASSERT_FALSE(r.timedOut) << E2E_RUN_TRACE(r);

  EXPECT_EQ(r.value("signals_sent"), rule);
  EXPECT_EQ(r.signalled, trigger.has_value());
  EXPECT_EQ(r.status, 1) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.value("exit_signal"), "0");
  EXPECT_TRUE(finalDraw(r.out).ends_with(" Cancelled")) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.out.find("Failed"), std::string::npos);
  // Once, however many nested steps saw the cancellation.
  EXPECT_EQ(occurrences(r.out, "Cancelled"), 1) << E2E_RUN_TRACE(r);
  EXPECT_EQ(r.value("unexport"), "22");
  EXPECT_EQ(r.value("tty_holders_after_exit"), "0");
  EXPECT_LT(r.elapsedMs, kCancelledRunLimitMs);
  EXPECT_EQ(r.value("crc_passed"), "0");
  // Nothing is restarted after the signal.
  EXPECT_EQ(r.value("resets"), moment.resets);
  if (moment.eraseCommands != nullptr) {
    EXPECT_EQ(r.value("erase_commands"), moment.eraseCommands);
  } else {
    EXPECT_LT(r.number("erase_commands"), 64);
  }
  // No countdown after the signal: every one shown is the one before it.
  const int countdownDraws = moment.countdown == nullptr ? 0 : occurrences(r.out, moment.countdown);
  EXPECT_EQ(occurrences(r.out, "Retrying"), countdownDraws);
  if (moment.countdown != nullptr) {
    EXPECT_GT(countdownDraws, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, CancelTest,
                         ::testing::Combine(::testing::ValuesIn(kMoments),
                                            ::testing::Values(SIGINT, SIGTERM, SIGQUIT)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_SIG" +
                                  sigabbrev_np(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace e2e
