#pragma once

// The fault matrix: for each command of a flashing run and each way a chip
// answer can go wrong, one run of the real tool in the sandbox with that
// fault injected at a chosen frame, either once (a glitch the retries must
// get over) or at every frame of that command from there on (a chip that
// stays broken, which the tool must give up on). Every run must end in one
// of two ways: exit 0 with the simulated flash equal to the image, or exit 1
// with "Failed" on the status line and the report that fault calls for;
// never exit 0 with a flash that differs, and never past kCellBoundMs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reliability/quick_run.h"
#include "reliability/test_firmware.h"

namespace reliability {

// Wall time any cell may take. The longest cells wait out the tool's own
// bounds: a CRC check stuck busy polls 60 s before the whole-flash retry.
inline constexpr int64_t kCellBoundMs = 120000;

enum class FaultMode { Once, Always };

struct FaultCell {
  std::string
      command;        // the simulated chip's name: enable, state, erase, sram, continue, flash, crc
  std::string fault;  // noanswer, short, corrupt, extra, stuckbusy, late, hangup
  FaultMode mode = FaultMode::Once;
  // The chip holds the firmware's base and the tool flashes over it with
  // --base: the fault hits the pass that writes two sectors, or the full
  // pass after it.
  bool base = false;
};

enum class Outcome {
  Recovered,  // exit 0, flash equals the image
  GaveUp,     // exit 1, "Failed" last on the status line, the fault's report shown
  Wrong,      // anything else
};

struct CellResult {
  Outcome outcome = Outcome::Wrong;
  std::string why;  // for Wrong: what was wrong
  int exitStatus = -1;
  int64_t resets = -1;  // chip restarts the simulated chip saw, the first one included
  int64_t wallMs = 0;
};

// The commands, with the frame (1-based, among that command's frames) that
// each fault hits first.
struct CommandUnderTest {
  const char* name;
  int firstFrame;
};
const std::vector<CommandUnderTest>& commandsUnderTest();
const std::vector<std::string>& faultKinds();

// The sandbox options of a cell: the chip's short busy times and the fault.
std::vector<std::string> cellOptions(const FaultCell& cell);
// What a correct tool does with the cell; nothing where either way is
// right, the outcome hanging on timing that the chip does not promise.
std::optional<Outcome> expectedOutcome(const FaultCell& cell);
// Every command × fault, once and always, and once over a base, less the
// cells skipped for time (see skipReason).
std::vector<FaultCell> fullMatrix();
// Why a cell is left out of the full matrix; empty when it is not.
std::string skipReason(const FaultCell& cell);

// Judges one finished run: Recovered, GaveUp, or Wrong with the reason.
CellResult judgeCell(const FaultCell& cell, const SandboxRun& run);
// Runs the cell in the sandbox (in a scratch directory of its own) and judges it.
CellResult runCell(const FaultCell& cell, const TestFirmware& firmware);

const char* outcomeName(Outcome outcome);
const char* modeName(FaultMode mode);
std::string tableHeader();
std::string tableRow(const FaultCell& cell, const CellResult& result);

}  // namespace reliability
