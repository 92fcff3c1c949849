// fault-matrix: the whole fault matrix and a series of runs that get a signal
// (cancelling, or SIGHUP) at random moments, each a run of the real tool in
// the sandbox.
// Prints one table row per run and ends with "fault-matrix: N passed, N
// failed"; exits 1 when any run went wrong.
//
//   fault-matrix [--jobs N] [--signal-runs N] [--seed S] [--matrix-only | --signals-only]

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "reliability/fault_matrix.h"
#include "reliability/quick_run.h"
#include "reliability/signal_runs.h"
#include "reliability/test_firmware.h"

namespace {

using namespace reliability;

// The runs mostly wait (response budgets, countdowns), so more of them than
// cores share the machine well.
constexpr int kDefaultJobs = 8;
constexpr int kDefaultSignalRuns = 30;
constexpr uint32_t kDefaultSeed = 1;

struct Options {
  int jobs = kDefaultJobs;
  int signalRuns = kDefaultSignalRuns;
  uint32_t seed = kDefaultSeed;
  bool matrix = true;
  bool signals = true;
};

// Returns false for an unknown argument and for an option that needs a value but stands last.
// Options may be partly changed by then, so the caller must not use them.
bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--jobs" && hasValue) {
      // With no threads runParallel would run no job and leave the results at their defaults. Text
      // that is not a number reads as 0 and becomes 1.
      options.jobs = std::max(1, atoi(argv[++i]));
    } else if (arg == "--signal-runs" && hasValue) {
      options.signalRuns = std::max(0, atoi(argv[++i]));
    } else if (arg == "--seed" && hasValue) {
      options.seed = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--matrix-only") {
      options.signals = false;
    } else if (arg == "--signals-only") {
      options.matrix = false;
    } else {
      return false;
    }
  }
  return true;
}

// Runs job(0) to job(count - 1) on `jobs` threads.
void runParallel(size_t count, int jobs, const std::function<void(size_t)>& job) {
  // Hands out the indexes: a thread takes the next one as soon as its job ends, so one long run
  // does not hold up the rest. No index is given out twice.
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < jobs; ++w) {
    workers.emplace_back([&] {
      // Each thread takes one index too many before it stops: with 10 jobs on 8 threads the
      // counter ends at 18.
      for (size_t i = next++; i < count; i = next++)
        job(i);
    });
  }
  // The threads hold next, count and job by reference, so they must end before this function
  // returns.
  for (std::thread& worker : workers)
    worker.join();
}

void say(const std::string& text) {
  fputs(text.c_str(), stdout);
  // Shows progress at once even when stdout is a pipe or a file, where text would otherwise wait
  // in a buffer.
  fflush(stdout);
}

// Returns the number of cells judged Wrong and adds the others to passed, a total shared with the
// signal runs.
int runMatrix(const Options& options, const TestFirmware& firmware, int& passed) {
  const std::vector<FaultCell> cells = fullMatrix();
  // Sized before the threads start: each job writes only its own element and the vector does not
  // grow, so no lock is needed.
  std::vector<CellResult> results(cells.size());
  say("Fault matrix: " + std::to_string(cells.size()) + " runs, " + std::to_string(options.jobs) +
      " at a time; each must recover (exit 0, flash equal to " +
      "the image) or give up (exit 1, \"Failed\", the fault's report), within " +
      std::to_string(kCellBoundMs / 1000) + " s\n");
  runParallel(cells.size(), options.jobs,
              [&](size_t i) { results[i] = runCell(cells[i], firmware); });

  // Printed after the last run has ended, so the rows stand in matrix order, not in the order the
  // runs finished.
  say(tableHeader());
  int failed = 0;
  int64_t longest = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    say(tableRow(cells[i], results[i]));
    if (results[i].outcome == Outcome::Wrong)
      ++failed;
    else
      ++passed;
    longest = std::max(longest, results[i].wallMs);
  }
  // Goes through the cells without a base and names the skipped ones. skipReason leaves out no
  // once cell, so the lines are the seven always hangups and crc with stuckbusy.
  for (FaultMode mode : {FaultMode::Once, FaultMode::Always}) {
    for (const CommandUnderTest& command : commandsUnderTest()) {
      for (const std::string& fault : faultKinds()) {
        const FaultCell cell{command.name, fault, mode};
        if (!skipReason(cell).empty())
          say("not run: " + cell.command + " " + fault + " " + modeName(mode) + ": " +
              skipReason(cell) + "\n");
      }
    }
  }
  // skipReason tests for a base before it looks at command or fault, so this one cell gives the
  // reason for all 49.
  const FaultCell overBase{commandsUnderTest().front().name, faultKinds().front(),
                           FaultMode::Always, true};
  say("not run: every always cell over a base: " + skipReason(overBase) + "\n");
  say("Matrix: " + std::to_string(cells.size() - static_cast<size_t>(failed)) + " of " +
      std::to_string(cells.size()) + " cells as they must be; longest run " +
      std::to_string(longest) + " ms\n\n");
  return failed;
}

// The running total in passed also holds the matrix's passes, so this count comes from the cases:
// 30 with 1 failed and 2 not judged give 27.
int passedHere(size_t total, int failed, int notJudged) {
  return static_cast<int>(total) - failed - notJudged;
}

int runSignals(const Options& options, const TestFirmware& firmware, int& passed) {
  std::vector<SignalScene> scenes = signalScenes();
  // Each scene runs once without a signal first: if it failed by itself, a failure after a signal
  // would prove nothing about the signal.
  for (SignalScene& scene : scenes) {
    if (measureScene(firmware, scene) != 0) {
      say("Signal runs: the run with '" + scene.fault + "' and no signal failed; none made\n");
      // Counts as one failure, so main exits 1 although no case was run.
      return 1;
    }
  }
  const std::vector<SignalCase> cases = seededSignalCases(options.seed, options.signalRuns, scenes);
  std::string sceneText;
  for (const SignalScene& scene : scenes) {
    sceneText += (sceneText.empty() ? "" : ", ") +
                 (scene.fault.empty() ? "no fault" : scene.fault) + " " +
                 std::to_string(scene.runMs) + " ms";
  }
  say("Signal runs: " + std::to_string(cases.size()) + ", seed " + std::to_string(options.seed) +
      ", each at a moment within the first " + std::to_string(int(kSignalWindowShare * 100)) +
      "% of a run (" + sceneText +
      "); SIGINT, SIGTERM and SIGQUIT must end it with exit 1 within " +
      std::to_string(kExitAfterSignalBoundMs) +
      " ms, without \"Failed\"; after SIGHUP it must flash the image\n");
  std::vector<SignalResult> results(cases.size());
  runParallel(cases.size(), options.jobs,
              [&](size_t i) { results[i] = runSignalCase(cases[i], firmware); });

  int failed = 0;
  int early = 0;
  int64_t longest = -1;
  std::string longestCase;
  for (size_t i = 0; i < cases.size(); ++i) {
    const SignalResult& r = results[i];
    // The signal came before the tool started and tells nothing about it, so the case counts as
    // neither passed nor failed.
    if (r.beforeStart) {
      ++early;
      say(signalCaseName(cases[i]) + ": not judged: " + r.why + "\n");
      continue;
    }
    // A long last status is cut to fit the buffer; the reason is appended to a string afterwards
    // and stays whole.
    char line[256];
    snprintf(line, sizeof line, "%-45s %-6s exit %2d, %5lld ms after the signal, last status '%s'",
             signalCaseName(cases[i]).c_str(), r.ok ? "ok" : "WRONG", r.exitStatus,
             static_cast<long long>(r.exitAfterSignalMs), r.lastStatus.c_str());
    say(std::string(line) + (r.ok ? "" : ": " + r.why) + "\n");
    if (r.ok)
      ++passed;
    else
      ++failed;
    // A run that ignores SIGHUP goes on to its end: not a time to exit.
    if (cases[i].signal != SIGHUP && r.exitAfterSignalMs > longest) {
      longest = r.exitAfterSignalMs;
      longestCase = signalCaseName(cases[i]);
    }
  }
  say("Signal runs: " + std::to_string(passedHere(cases.size(), failed, early)) + " of " +
      std::to_string(cases.size()) + " as they must be" +
      (early ? ", " + std::to_string(early) + " not judged (signal before the tool started)" : "") +
      "; longest time from signal to exit " + std::to_string(longest) + " ms (" + longestCase +
      ")\n\n");
  return failed;
}

}  // namespace

// Exits 2 on bad arguments, 1 when anything failed and 0 otherwise. The matrix ends before the
// signal runs start, so their jobs do not compete for the machine.
int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    fprintf(stderr,
            "Usage: %s [--jobs N] [--signal-runs N] [--seed S] [--matrix-only | --signals-only]\n",
            argv[0]);
    return 2;
  }
  // Lives until main returns, because both parts use the firmware files written under it.
  const testing_support::TempDir dir(kScratchPrefix);
  const TestFirmware firmware = writeTestFirmware(dir.path());
  int passed = 0;
  int failed = 0;
  if (options.matrix)
    failed += runMatrix(options, firmware, passed);
  if (options.signals)
    failed += runSignals(options, firmware, passed);
  say("fault-matrix: " + std::to_string(passed) + " passed, " + std::to_string(failed) +
      " failed\n");
  return failed == 0 ? 0 : 1;
}
