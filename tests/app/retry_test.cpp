/*
 * Checks the retry engine and its countdown by reading back what they draw. Scripted steps write
 * their names to the same console as the countdown, the output is captured, and the drawn lines
 * are reduced to a list of events that shows the order of tries, waits and recoveries. Time comes
 * from a clock that moves only on a sleep, so the length of a wait can be held against tight
 * bounds. Cancellation is a plain flag, set before the call or from within a sleep; the last test
 * raises a real signal in a child process.
 */
#include "app/retry.h"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/cancel.h"
#include "console/progress_renderer.h"
#include "console/status_line.h"
#include "support/cancel_flag.h"
#include "support/capture.h"
#include "support/step_clock.h"

namespace {

using testing_support::CapturedOutput;
using testing_support::StepClock;

// "%6.2f%% Sector %2d/63 addr=0x%06zX " after the carriage return.
constexpr size_t kLinePrefix = 35;
constexpr const char* kLabel = "Retrying in";

// Trailing texts of the lines drawn, in order, with the blanks that pad them
// removed.
std::vector<std::string> trailingTexts(const std::string& out) {
  std::vector<std::string> texts;
  // Anything before the first carriage return is ignored, so output without one gives an empty
  // list.
  size_t start = out.find('\r');
  while (start != std::string::npos) {
    const size_t end = out.find('\r', start + 1);
    // The last line has no carriage return after it; its length is then npos, and substr takes all
    // that remains.
    std::string line = out.substr(start + 1, end == std::string::npos ? end : end - start - 1);
    // A piece no longer than the fixed part becomes an empty text. The size check also keeps
    // substr from starting past the end, where it would throw.
    line = line.size() > kLinePrefix ? line.substr(kLinePrefix) : "";
    // For a text of blanks only, find_last_not_of returns npos, and npos + 1 wraps to 0, so the
    // whole text is erased.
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
      // Only neighbours are folded: 0.2s, 0.1s and 0.0s in a row give one event, while a recovery
      // drawn between two countdowns keeps them apart. Two countdowns with nothing drawn between
      // them would count as one.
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
  // One result per call, in order. Calls past the end return false, so an empty list makes a step
  // that fails on every call.
  std::vector<bool> results;
  Console* console;  // the run's, so that the steps and countdowns share one line
  // Doubles as the index of the next result, and goes on counting past the end of the script.
  size_t calls = 0;
};

bool runStep(Step* step) {
  printStatus(*step->console, step->name);
  const bool result = step->calls < step->results.size() && step->results[step->calls];
  ++step->calls;
  return result;
}

// A run on a clock that moves only when the countdown sleeps, cancelled once
// `cancelRequested` is set.
struct StepRun {
  // The order of the members matters: they are initialized as declared, and `run` takes the
  // address of `clock` and uses the flag and the console, so it has to come last. A copied StepRun
  // would still have the original's clock in its `run`, so tests build one in place.
  StepClock time;
  Clock clock = time.clock();
  bool cancelRequested = false;
  Console console;
  RunContext run{.clock = &clock,
                 .cancel = testing_support::cancelCheckOf(cancelRequested),
                 .console = console};
};

TEST(Retry, Scenarios) {
  struct Scenario {
    const char* name;
    std::vector<bool> actionResults;
    bool withRecovery;
    std::vector<bool> recoveryResults;
    // Tries allowed after the first one: 2 permits up to three actions.
    int retries;
    int waitMs;
    bool expected;
    std::vector<std::string> events;
  };
  // In "every try fails", 2 retries give three actions with a countdown and a recovery before the
  // second and the third. Nothing follows the last failure, since no try is left to wait for. A
  // failing recovery stops the run even with retries to spare: its action would have succeeded at
  // the second call, which never comes.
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
    StepRun t;
    Step action{"action", scenario.actionResults, &t.console};
    Step recovery{"recovery", scenario.recoveryResults, &t.console};
    const Callback actionCallback = Callback::function<&runStep>(&action);
    CapturedOutput output;
    // The two overloads are both covered here: one takes a recovery, the other goes from the
    // countdown straight to the next try.
    const bool result =
        scenario.withRecovery
            ? retryWithCountdown(t.run, actionCallback, Callback::function<&runStep>(&recovery),
                                 scenario.retries, kLabel, scenario.waitMs)
            : retryWithCountdown(t.run, actionCallback, scenario.retries, kLabel, scenario.waitMs);
    EXPECT_EQ(result, scenario.expected);
    EXPECT_EQ(events(output.out(), kLabel), scenario.events);
    EXPECT_EQ(output.err(), "");
  }
}

TEST(Retry, EmptyActionThrowsBeforeAnythingHappens) {
  StepRun t;
  Step recovery{"recovery", {true}, &t.console};
  CapturedOutput output;
  // The wait is 0 and the recovery would succeed, so a late check for the empty action would show
  // up as a recovery call or as output. Both overloads have to throw.
  EXPECT_THROW(
      retryWithCountdown(t.run, Callback(), Callback::function<&runStep>(&recovery), 2, kLabel, 0),
      std::bad_function_call);
  EXPECT_THROW(retryWithCountdown(t.run, Callback(), 2, kLabel, 0), std::bad_function_call);
  EXPECT_EQ(recovery.calls, 0u);
  EXPECT_EQ(output.out(), "");
}

TEST(Retry, CountdownShowsTheRemainingTenthsForTheWholeWait) {
  for (const int waitMs : {300, 2000}) {
    SCOPED_TRACE(waitMs);
    StepRun t;
    CapturedOutput output;
    EXPECT_TRUE(countdown(t.run, kLabel, waitMs));
    // The whole wait and no more than one redraw's pause beyond it.
    EXPECT_GE(t.time.sleptUs, waitMs * 1000);
    EXPECT_LT(t.time.sleptUs, waitMs * 1000 + 7500);

    const std::vector<std::string> texts = trailingTexts(output.out());
    // Stops the test here when nothing was drawn, because front() and back() need at least one
    // element.
    ASSERT_FALSE(texts.empty());
    char first[64];
    snprintf(first, sizeof first, "Retrying in: %.1fs", waitMs / 1000.0);
    EXPECT_EQ(texts.front(), first);
    // Starts at the full wait, so the first text may equal it and later ones may only stay level
    // or fall, down to the 0.0s checked last.
    double previous = waitMs / 1000.0;
    for (const std::string& text : texts) {
      double seconds = -1;
      ASSERT_EQ(sscanf(text.c_str(), "Retrying in: %lfs", &seconds), 1) << text;
      EXPECT_LE(seconds, previous);
      EXPECT_GE(seconds, 0.0);
      previous = seconds;
    }
    EXPECT_EQ(texts.back(), "Retrying in: 0.0s");
  }
}

TEST(Retry, PlainProgressLogsOneLinePerCountdown) {
  StepRun t;
  // Replaces the console after `run` was built; the countdown still logs in the plain style, as
  // `run` works on this same console.
  t.console = consoleFor(ProgressStyle::Plain);
  CapturedOutput output;
  EXPECT_TRUE(countdown(t.run, kLabel, 300));
  EXPECT_TRUE(countdown(t.run, "Retrying sector in", 200));
  // Plain lines have no carriage return to split at, so the output is compared whole. Each
  // countdown leaves only its first text, the full wait: 300 ms gives 0.3s.
  EXPECT_EQ(output.out(),
            "  0.00% Sector  0/63 addr=0x000000 Retrying in: 0.3s\n"
            "  0.00% Sector  0/63 addr=0x000000 Retrying sector in: 0.2s\n");
}

TEST(Retry, CountdownTextOf128CharactersIsNotDrawnButTheWaitRuns) {
  // label + ": 0.2s" is the label's length plus 6.
  for (const size_t labelLength : {size_t{121}, size_t{122}}) {
    const std::string label(labelLength, 'l');
    StepRun t;
    CapturedOutput output;
    EXPECT_TRUE(countdown(t.run, label.c_str(), 200));
    EXPECT_GE(t.time.sleptUs, 200 * 1000);
    // 121 + 6 = 127 characters are still drawn, 122 + 6 = 128 are not. The wait above has to run
    // its full 200 ms in both cases.
    EXPECT_EQ(output.out().empty(), labelLength == 122) << labelLength;
  }
}

TEST(Retry, CountdownWithoutWaitReturnsAtOnce) {
  StepRun t;
  CapturedOutput output;
  EXPECT_TRUE(countdown(t.run, kLabel, 0));
  // A negative wait counts as no wait: it succeeds without a draw or a sleep.
  EXPECT_TRUE(countdown(t.run, kLabel, -5));
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(t.time.sleeps, 0);
}

TEST(RetryCancel, PendingCancellation) {
  struct Case {
    const char* name;
    std::vector<bool> actionResults;
    int retries;
    int waitMs;
    bool expected;
    std::vector<std::string> events;
  };
  // The flag is set before the first try, yet the action still runs once, and its success outranks
  // the cancellation. Only after a failure does the flag end the run, with "Cancelled" drawn in
  // place of a countdown or recovery, even when no retries were allowed.
  const std::vector<Case> cases = {
      {"countdown with wait 0", {false, true}, 2, 0, false, {"action", "Cancelled"}},
      {"countdown with a wait", {false, true}, 2, 5000, false, {"action", "Cancelled"}},
      {"retries 0", {false}, 0, 20, false, {"action", "Cancelled"}},
      {"success is still success", {true}, 2, 20, true, {"action"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepRun t;
    t.cancelRequested = true;
    Step action{"action", c.actionResults, &t.console};
    Step recovery{"recovery", {true}, &t.console};
    CapturedOutput output;
    const bool result =
        retryWithCountdown(t.run, Callback::function<&runStep>(&action),
                           Callback::function<&runStep>(&recovery), c.retries, kLabel, c.waitMs);
    output.finish();
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(events(output.out(), kLabel), c.events);
    EXPECT_EQ(recovery.calls, 0u);
    EXPECT_EQ(t.time.sleeps, 0);
  }
}

TEST(RetryCancel, CountdownSeesThePendingCancellation) {
  StepRun t;
  t.cancelRequested = true;
  CapturedOutput output;
  EXPECT_FALSE(countdown(t.run, kLabel, 5000));
  // The flag is looked at even without a wait: the same call returns true when nothing is
  // cancelled. The countdown itself draws nothing here; "Cancelled" comes from the retry engine.
  EXPECT_FALSE(countdown(t.run, kLabel, 0));
  EXPECT_EQ(output.out(), "");
}

struct Nested {
  explicit Nested(RunContext& run) : run(&run) {}
  // Must stay ahead of the two steps, whose initializers read the console through this pointer.
  RunContext* run;
  // With no scripted results it fails at its first call, which takes the inner engine into its
  // countdown.
  Step innerAction{"inner action", {}, &run->console};
  Step outerRecovery{"outer recovery", {true}, &run->console};
};

bool innerEngine(Nested* nested) {
  // Serves as the outer engine's action, so a cancelled inner run looks to the outer engine like
  // any failed try.
  return retryWithCountdown(*nested->run, Callback::function<&runStep>(&nested->innerAction), 3,
                            "Inner", 20000);
}

TEST(RetryCancel, CancellationDuringANestedCountdownEndsBothEngines) {
  // The cancellation comes a tenth of a second into the inner countdown.
  StepRun t;
  t.time.user = &t.cancelRequested;
  // The lambda captures nothing and reaches the flag through the clock's `user` pointer, which
  // therefore has to be set to a bool.
  t.time.onSleep = [](StepClock& self) {
    if (self.sleptUs >= 100 * 1000)
      *static_cast<bool*>(self.user) = true;
  };
  Nested nested(t.run);
  CapturedOutput output;
  const bool result =
      retryWithCountdown(t.run, Callback::function<&innerEngine>(&nested),
                         Callback::function<&runStep>(&nested.outerRecovery), 2, "Outer", 20000);
  output.finish();
  EXPECT_FALSE(result);
  // Seen at the next pass: the countdown did not run on.
  EXPECT_LT(t.time.sleptUs, 100 * 1000 + 7500);
  // The inner engine draws "Cancelled"; the outer one's countdown sees the
  // flag at once and gives up without drawing it a second time.
  EXPECT_EQ(events(output.out(), "Inner"),
            std::vector<std::string>({"inner action", "countdown", "Cancelled"}));
  EXPECT_EQ(nested.innerAction.calls, 1u);
  EXPECT_EQ(nested.outerRecovery.calls, 0u);
}

// The flag is process-wide and never cleared: the case runs in a child.
TEST(SignalCancelDeathTest, ASignalIsWhatTheToolsCancelCheckSees) {
  // The statement runs in the child. raise() returns only after the handler has run, so the second
  // check needs no wait. Without a handler SIGINT would kill the child, which is not an exit with
  // code 0.
  EXPECT_EXIT(
      {
        installSignalHandlers();
        const CancelCheck check = signalCancelCheck();
        const bool before = check();
        raise(SIGINT);
        _exit(!before && check() && isCancelled() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
