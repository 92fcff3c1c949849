#pragma once

// Runs of the real tool in the sandbox that get SIGINT, SIGTERM, SIGQUIT or
// SIGHUP at a given moment. A cancelling signal must end the run with exit 1
// within kExitAfterSignalBoundMs, never drawing "Failed"; SIGHUP must change
// nothing: exit 0 with the flash equal to the image. Either way the GPIO line
// is given back if the run exported it, the chip is not held in reset and
// nobody holds the tty.

#include <cstdint>
#include <string>
#include <vector>

#include "reliability/test_firmware.h"

namespace reliability {

// From the signal to the tool's exit. A cancellation is seen at the next
// check: within a response wait (500 ms) and the pause after a failed
// enable attempt (100 ms), or a countdown step.
inline constexpr int64_t kExitAfterSignalBoundMs = 2000;
// Earlier, the tool may not have installed its handlers yet (it is still
// being loaded), and a signal then ends it the default way. On a loaded
// machine that can happen later still: such a run is told apart (see
// SignalResult::beforeStart) rather than judged.
inline constexpr int kEarliestSignalMs = 150;
// Signals fall within this share of a run, so that each one still finds the
// tool at work.
inline constexpr double kSignalWindowShare = 0.8;

// A run for signals to fall into: fault-free, or with one glitch that the
// tool gets over, so that signals also meet enable retries, countdowns and
// chip restarts.
struct SignalScene {
  std::string fault;  // the sandbox's --fault value; empty for none
  int64_t runMs = 0;  // how long the run takes without a signal
};

struct SignalCase {
  int signal = 0;     // SIGINT, SIGTERM, SIGQUIT or SIGHUP
  int atMs = 0;       // after the tool was started
  std::string fault;  // of its scene
};

struct SignalResult {
  bool ok = false;
  // The signal ended the tool before it had drawn, sent or exported
  // anything: before main installed its handlers. It proves nothing either
  // way; ok is false and `why` says so.
  bool beforeStart = false;
  std::string why;  // when not ok
  int exitStatus = -1;
  int64_t wallMs = 0;
  int64_t exitAfterSignalMs = -1;  // -1 when the signal was never sent
  std::string lastStatus;          // the status line as last drawn
};

// The scenes, their run times not yet measured.
std::vector<SignalScene> signalScenes();
// Sets the scene's runMs from one run without a signal; returns that run's
// exit status (0 as it must be, kNoNamespaceStatus without a sandbox).
int measureScene(const TestFirmware& firmware, SignalScene& scene);
// `count` cases from `seed`: a scene, one of the four signals, and a time from
// kEarliestSignalMs to kSignalWindowShare of the scene's run.
std::vector<SignalCase> seededSignalCases(uint32_t seed, int count,
                                          const std::vector<SignalScene>& scenes);
SignalResult runSignalCase(const SignalCase& c, const TestFirmware& firmware);
std::string signalCaseName(const SignalCase& c);

}  // namespace reliability
