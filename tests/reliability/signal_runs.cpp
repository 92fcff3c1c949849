/*
 * Sends a signal into a sandboxed run and judges how the tool took it. A scene goes through
 * measureScene first, because seededSignalCases scales its time window by the measured runMs;
 * runSignalCase then runs the same fault again with the signal added. Its checks run in a fixed
 * order and the first to fail gives the reason.
 */
#include "reliability/signal_runs.h"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <random>

#include "reliability/quick_run.h"

namespace reliability {
namespace {

// Even a run cancelled at its worst moment ends long before this.
constexpr int64_t kHardLimitMs = 60000;
// Three that cancel the run; SIGHUP, which it must ignore.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

std::string signalName(int signal) {
  return std::string("SIG") + sigabbrev_np(signal);
}

}  // namespace

std::vector<SignalScene> signalScenes() {
  // A sector retry (with its countdown and chip restart), three failed
  // enable attempts at the start, a whole-flash retry after the CRC check.
  return {{""}, {"erase:noanswer:20:1"}, {"enable:noanswer:1:3"}, {"crc:extra:1:1"}};
}

int measureScene(const TestFirmware& firmware, SignalScene& scene) {
  const testing_support::TempDir dir(kScratchPrefix);
  std::vector<std::string> options = quickChipOptions();
  if (!scene.fault.empty()) {
    options.push_back("--fault");
    options.push_back(scene.fault);
  }
  const SandboxRun run = runSandbox(dir, options, firmware.hexPath, kHardLimitMs);
  // Stored whatever the outcome, so the caller must check the returned status before relying on
  // the time.
  scene.runMs = run.number("wall_ms");
  return run.timedOut ? -1 : run.status;
}

std::vector<SignalCase> seededSignalCases(uint32_t seed, int count,
                                          const std::vector<SignalScene>& scenes) {
  // The standard fixes this engine's sequence, so a seed gives the same first scene and signal
  // everywhere; the distribution's mapping is left to the library, so the moment may differ.
  std::mt19937 random(seed);
  std::vector<SignalCase> cases;
  // Without scenes the result is empty, which also keeps the modulo below from dividing by zero.
  for (int i = 0; i < count && !scenes.empty(); ++i) {
    const SignalScene& scene = scenes[random() % scenes.size()];
    const int signal = kSignals[random() % std::size(kSignals)];
    // The distribution needs its lower bound not above its upper one. A run of 1000 ms gives 150
    // to 800; one of 100 ms would give 80, so it is raised and the signal comes at 150.
    const int latestMs = std::max(
        kEarliestSignalMs, static_cast<int>(static_cast<double>(scene.runMs) * kSignalWindowShare));
    std::uniform_int_distribution<int> at(kEarliestSignalMs, latestMs);
    cases.push_back({signal, at(random), scene.fault});
  }
  return cases;
}

std::string signalCaseName(const SignalCase& c) {
  return signalName(c.signal) + " at " + std::to_string(c.atMs) + " ms" +
         (c.fault.empty() ? "" : " with " + c.fault);
}

SignalResult runSignalCase(const SignalCase& c, const TestFirmware& firmware) {
  const testing_support::TempDir dir(kScratchPrefix);
  std::vector<std::string> options = quickChipOptions();
  if (!c.fault.empty()) {
    options.push_back("--fault");
    options.push_back(c.fault);
  }
  options.push_back("--signal");
  options.push_back(signalName(c.signal) + ":ms=" + std::to_string(c.atMs));
  options.push_back("--expect-bin");
  options.push_back(firmware.binPath);
  const SandboxRun run = runSandbox(dir, options, firmware.hexPath, kHardLimitMs);

  SignalResult result;
  result.exitStatus = run.status;
  result.wallMs = run.number("wall_ms");
  result.lastStatus = lastStatusText(run.out);
  const auto sentLine = run.report.find("signals_sent");
  const bool sent = sentLine != run.report.end() && !sentLine->second.empty();
  if (sent)
    result.exitAfterSignalMs = result.wallMs - c.atMs;
  // Returns a copy with ok still false, so the status and times gathered above go out with the
  // reason.
  const auto wrong = [&result](const std::string& why) {
    result.why = why;
    return result;
  };
  if (const std::string why = runNotJudged(run, kHardLimitMs); !why.empty())
    return wrong(why);
  if (!sent)
    return wrong("the tool ended (exit " + std::to_string(run.status) +
                 ") before the signal was due");
  // Must precede the exit status checks, which would blame the tool for dying of the signal. One
  // sign of work, such as a single frame, is enough to have the run judged below.
  if (run.value("exit_signal") == std::to_string(c.signal) && run.out.empty() &&
      run.number("frames") == 0 && run.value("export").empty()) {
    result.beforeStart = true;
    return wrong("the signal came before the tool had started (default action)");
  }
  if (c.signal == SIGHUP) {
    if (run.status != 0 || run.value("flash_matches") != "1" || !endsInDone(result.lastStatus))
      return wrong("SIGHUP changed the run: exit " + std::to_string(run.status) +
                   ", flash_matches " + run.value("flash_matches"));
  } else {
    if (run.status != 1)
      return wrong("exit status " + std::to_string(run.status) + " after the signal");
    if (run.out.find("Failed") != std::string::npos)
      return wrong("\"Failed\" drawn after a cancellation");
    // With the signal at 700 ms and a run of 1500 ms this is 800; exactly the bound still passes.
    if (result.exitAfterSignalMs > kExitAfterSignalBoundMs)
      return wrong("exit " + std::to_string(result.exitAfterSignalMs) + " ms after the signal");
  }
  if (const std::string why = boardLeftChanged(run); !why.empty())
    return wrong(why);
  result.ok = true;
  return result;
}

}  // namespace reliability
