/*
 * Checks the retry loop and its countdown by reading what they draw on the status line. Scripted
 * actions and recoveries draw their own names as they run, so the captured standard output records
 * the order of calls; it is split at carriage returns, stripped of the progress prefix and folded
 * into short event lists. Cancellation cases run in child processes, because the flag they set
 * would stay on for later tests. The length of the drawn line and the chosen progress renderer
 * also outlive a test, so they are put back.
 */
#include "app/retry.h"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/cancel.h"
#include "console/live_progress.h"
#include "console/progress_renderer.h"
#include "console/status_line.h"
#include "support/capture.h"

namespace {

using testing_support::CapturedOutput;
using Clock = std::chrono::steady_clock;

// "%6.2f%% Sector %2d/63 addr=0x%06zX " after the carriage return.
constexpr size_t kLinePrefix = 35;
constexpr const char* kLabel = "Retrying in";

// Trailing texts of the lines drawn, in order, with the blanks that pad them
// removed.
std::vector<std::string> trailingTexts(const std::string& out) {
  std::vector<std::string> texts;
  size_t start = out.find('\r');
  while (start != std::string::npos) {
    const size_t end = out.find('\r', start + 1);
    // The last line has no carriage return after it: end is npos and substr takes the rest.
    // Otherwise the length leaves out the carriage returns on both sides.
    std::string line = out.substr(start + 1, end == std::string::npos ? end : end - start - 1);
    // A line no longer than the prefix counts as an empty text but still takes its place in the
    // list, so an unexpected wipe would show up as an extra event.
    line = line.size() > kLinePrefix ? line.substr(kLinePrefix) : "";
    // For a text of blanks alone find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // whole string is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    texts.push_back(line);
    start = end;
  }
  return texts;
}

// The trailing texts with each run of countdown redraws folded into one
// "countdown" event.
std::vector<std::string> events(const std::string& out, std::string_view label) {
  std::vector<std::string> result;
  const std::string countdownStart = std::string(label) + ": ";
  for (std::string text : trailingTexts(out)) {
    if (text.starts_with(countdownStart)) {
      // Only neighbouring redraws merge: 0.3s, 0.2s, 0.1s become one event, while a countdown that
      // follows another action starts a new one.
      if (!result.empty() && result.back() == "countdown")
        continue;
      text = "countdown";
    }
    result.push_back(text);
  }
  return result;
}

// An action or recovery that returns the scripted results in turn and draws
// its name, so the order of tries, countdowns and recoveries shows on the line.
struct Step {
  const char* name;
  // Results by call index. Calls past the end return false, so an empty list scripts an action
  // that fails every time.
  std::vector<bool> results;
  // Also counts calls beyond the script, so a test can assert that a step ran once or not at all.
  size_t calls = 0;
};

bool runStep(Step* step) {
  printStatus(step->name);
  const bool result = step->calls < step->results.size() && step->results[step->calls];
  ++step->calls;
  return result;
}

class Retry : public testing::Test {
 protected:
  // A length left over from one test would make the next test's first line be padded to cover text
  // that is not there.
  void TearDown() override { resetStatusLineLength(); }
};

// retries counts the tries after the first, so 2 allows three actions. With results {false, true}
// and a wait, the first action fails, the countdown runs, the recovery succeeds and the second
// action ends the loop: four events.
TEST_F(Retry, Scenarios) {
  struct Scenario {
    const char* name;
    std::vector<bool> actionResults;
    bool withRecovery;
    std::vector<bool> recoveryResults;
    int retries;
    int waitMs;
    bool expected;
    std::vector<std::string> events;
  };
  const std::vector<Scenario> scenarios = {
      {"success at first try", {true}, true, {}, 2, 20, true, {"action"}},
      {"retries 0", {false}, true, {true}, 0, 20, false, {"action"}},
      {"success at second try",
       {false, true},
       true,
       {true},
       2,
       20,
       true,
       {"action", "countdown", "recovery", "action"}},
      {"every try fails",
       {false, false, false},
       true,
       {true, true},
       2,
       20,
       false,
       {"action", "countdown", "recovery", "action", "countdown", "recovery", "action"}},
      {"failing recovery ends at once",
       {false, true},
       true,
       {false},
       4,
       20,
       false,
       {"action", "countdown", "recovery"}},
      {"wait 0 draws no countdown",
       {false, true},
       true,
       {true},
       2,
       0,
       true,
       {"action", "recovery", "action"}},
      {"without recovery",
       {false, false, true},
       false,
       {},
       2,
       20,
       true,
       {"action", "countdown", "action", "countdown", "action"}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // The steps are built anew for each row because calls doubles as the index into the script.
    // The callbacks are bound to their addresses, so both must outlive the retry call.
    Step action{"action", scenario.actionResults};
    Step recovery{"recovery", scenario.recoveryResults};
    const Callback actionCallback = Callback::function<&runStep>(&action);
    CapturedOutput output;
    const bool result =
        scenario.withRecovery
            ? retryWithCountdown(actionCallback, Callback::function<&runStep>(&recovery),
                                 scenario.retries, kLabel, scenario.waitMs)
            : retryWithCountdown(actionCallback, scenario.retries, kLabel, scenario.waitMs);
    EXPECT_EQ(result, scenario.expected);
    EXPECT_EQ(events(output.out(), kLabel), scenario.events);
    EXPECT_EQ(output.err(), "");
  }
}

TEST_F(Retry, EmptyActionThrowsBeforeAnythingHappens) {
  // This recovery would draw its name if it ran, so its zero count and the empty output both show
  // that the exception comes first, in the overload with a recovery as well as in the one without.
  Step recovery{"recovery", {true}};
  CapturedOutput output;
  EXPECT_THROW(
      retryWithCountdown(Callback(), Callback::function<&runStep>(&recovery), 2, kLabel, 0),
      std::bad_function_call);
  EXPECT_THROW(retryWithCountdown(Callback(), 2, kLabel, 0), std::bad_function_call);
  EXPECT_EQ(recovery.calls, 0u);
  EXPECT_EQ(output.out(), "");
}

TEST_F(Retry, CountdownShowsTheRemainingTenthsForTheWholeWait) {
  CapturedOutput output;
  const auto start = Clock::now();
  EXPECT_TRUE(countdown(kLabel, 300));
  const auto waited = Clock::now() - start;
  // The countdown reads a millisecond clock, so it may end up to 1 ms early.
  EXPECT_GE(waited, std::chrono::milliseconds(299));
  // The upper bound is loose on purpose: a busy machine may oversleep, and only a countdown that
  // hangs should fail here.
  EXPECT_LT(waited, std::chrono::seconds(10));

  const std::vector<std::string> texts = trailingTexts(output.out());
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "Retrying in: 0.3s");
  // Starts above the 0.3 of the first drawing so that the first comparison holds. After that a
  // value may repeat between redraws but must not rise.
  double previous = 1.0;
  for (const std::string& text : texts) {
    double seconds = -1;
    ASSERT_EQ(sscanf(text.c_str(), "Retrying in: %lfs", &seconds), 1) << text;
    EXPECT_LE(seconds, previous);
    EXPECT_GE(seconds, 0.0);
    previous = seconds;
  }
}

TEST_F(Retry, PlainProgressLogsOneLinePerCountdown) {
  useProgressRenderer(kPlainProgress);
  CapturedOutput output;
  EXPECT_TRUE(countdown(kLabel, 300));
  EXPECT_TRUE(countdown("Retrying sector in", 200));
  // The renderer choice is global, and the other tests split their output at the carriage returns
  // of the live renderer, so it is switched back before anything is compared.
  useProgressRenderer(kLiveProgress);
  EXPECT_EQ(output.out(),
            "  0.00% Sector  0/63 addr=0x000000 Retrying in: 0.3s\n"
            "  0.00% Sector  0/63 addr=0x000000 Retrying sector in: 0.2s\n");
}

TEST_F(Retry, CountdownTextOf128CharactersIsNotDrawnButTheWaitRuns) {
  // label + ": 0.2s" is the label's length plus 6.
  for (const size_t labelLength : {size_t{121}, size_t{122}}) {
    // 121 + 6 gives 127 characters, which are drawn; 122 + 6 gives 128, which are not. Either way
    // countdown returns true after the full wait.
    const std::string label(labelLength, 'l');
    CapturedOutput output;
    const auto start = Clock::now();
    EXPECT_TRUE(countdown(label.c_str(), 200));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(199));  // millisecond clock
    EXPECT_EQ(output.out().empty(), labelLength == 122) << labelLength;
  }
}

TEST_F(Retry, CountdownWithoutWaitReturnsAtOnce) {
  CapturedOutput output;
  EXPECT_TRUE(countdown(kLabel, 0));
  EXPECT_TRUE(countdown(kLabel, -5));
  EXPECT_EQ(output.out(), "");
}

// The cancel flag is never cleared: every case that sets it runs in a child
// process, which reports its failed expectations through its exit status.
void expectInChild(const std::function<void()>& body) {
  // The child turns failed expectations into exit status 1, which the parent reports as a failure.
  // _exit does not flush stdio buffers, so without the fflush the child's failure messages could
  // be lost.
  EXPECT_EXIT(
      {
        body();
        fflush(stdout);
        _exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

void cancelNow() {
  // The handlers must be in place first, since the default action of SIGINT ends the process.
  // raise returns only after the handler has run, so the flag can be checked right away.
  installSignalHandlers();
  raise(SIGINT);
  ASSERT_TRUE(isCancelled());
}

// The flag is set before the first try, yet the action still runs once and its success counts.
// After a failure the loop draws "Cancelled" and stops, even with no retries left. The scripted
// second success would turn the result true if the loop went on.
TEST(RetryCancelDeathTest, PendingCancellation) {
  struct Case {
    const char* name;
    std::vector<bool> actionResults;
    int retries;
    int waitMs;
    bool expected;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"countdown with wait 0", {false, true}, 2, 0, false, {"action", "Cancelled"}},
      {"countdown with a wait", {false, true}, 2, 5000, false, {"action", "Cancelled"}},
      {"retries 0", {false}, 0, 20, false, {"action", "Cancelled"}},
      {"success is still success", {true}, 2, 20, true, {"action"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectInChild([&] {
      cancelNow();
      Step action{"action", c.actionResults};
      Step recovery{"recovery", {true}};
      CapturedOutput output;
      const bool result =
          retryWithCountdown(Callback::function<&runStep>(&action),
                             Callback::function<&runStep>(&recovery), c.retries, kLabel, c.waitMs);
      output.finish();
      EXPECT_EQ(result, c.expected);
      EXPECT_EQ(events(output.out(), kLabel), c.events);
      EXPECT_EQ(recovery.calls, 0u);
    });
  }
}

// A pending cancellation makes even a wait of 0 return false, where it otherwise returns true.
// countdown itself draws nothing then; the "Cancelled" text comes from the retry loop.
TEST(RetryCancelDeathTest, CountdownSeesThePendingCancellation) {
  expectInChild([] {
    cancelNow();
    CapturedOutput output;
    EXPECT_FALSE(countdown(kLabel, 5000));
    EXPECT_FALSE(countdown(kLabel, 0));
    EXPECT_EQ(output.out(), "");
  });
}

struct Nested {
  Step innerAction{"inner action", {}};
  Step outerRecovery{"outer recovery", {true}};
};

// Serves as the action of an outer retry loop, so a cancelled inner loop looks to the outer one
// like an ordinary failed try.
bool innerEngine(Nested* nested) {
  return retryWithCountdown(Callback::function<&runStep>(&nested->innerAction), 3, "Inner", 20000);
}

TEST(RetryCancelDeathTest, CancellationDuringANestedCountdownEndsBothEngines) {
  expectInChild([] {
    installSignalHandlers();
    Nested nested;
    // The 100 ms delay lets the inner countdown start before the signal arrives. kill addresses
    // the whole process, so the handler may run on either thread.
    std::thread signaller([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kill(getpid(), SIGINT);
    });
    CapturedOutput output;
    const auto start = Clock::now();
    const bool result =
        retryWithCountdown(Callback::function<&innerEngine>(&nested),
                           Callback::function<&runStep>(&nested.outerRecovery), 2, "Outer", 20000);
    const auto took = Clock::now() - start;
    signaller.join();
    output.finish();
    EXPECT_FALSE(result);
    // One full wait is 20 s, so a limit of 10 s fails if either loop sits out its countdown.
    // Folding by "Inner" alone leaves any "Outer" countdown text as an extra event, which the
    // comparison below would catch.
    EXPECT_LT(took, std::chrono::seconds(10));
    // The inner engine draws "Cancelled"; the outer one's countdown sees the
    // flag at once and gives up without drawing it a second time.
    EXPECT_EQ(events(output.out(), "Inner"),
              std::vector<std::string>({"inner action", "countdown", "Cancelled"}));
    EXPECT_EQ(nested.innerAction.calls, 1u);
    EXPECT_EQ(nested.outerRecovery.calls, 0u);
  });
}

}  // namespace
