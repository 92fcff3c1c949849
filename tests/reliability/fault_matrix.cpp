#include "reliability/fault_matrix.h"

#include <cstdio>
#include <regex>

namespace reliability {
namespace {

// Past the tool's 500 ms response budget.
constexpr const char* kLateMs = "700";
// A run that has not ended by then hangs; it is killed and judged Wrong.
constexpr int64_t kHardLimitMs = 2 * kCellBoundMs;
constexpr const char* kAnyByte = "[0-9a-f]{2}";

struct EchoShape {
  const char* command;
  // The four bytes of the frame as a dump shows them; kAnyByte where they vary.
  const char* bytes[4];
};

// The echo of every command but check-state is the frame itself.
const EchoShape kEchoes[] = {
    {"enable", {"ac", "53", "aa", "55"}},
    {"erase", {"0b", kAnyByte, "ff", "ff"}},
    {"sram", {"04", kAnyByte, kAnyByte, kAnyByte}},
    {"continue", {"80", kAnyByte, kAnyByte, kAnyByte}},
    {"flash", {"20", kAnyByte, "ff", "ff"}},
    {"crc", {"c3", "00", "00", "00"}},
};

// An out-of-step line shows as whichever report its next exchange makes.
constexpr const char* kAnyReport =
    "Response: <|Recvd: <|neither failed nor succeeded|still busy|CRC check failed";
constexpr const char* kBusyReport = "still busy";
// A line that is gone is told once, whatever frame found it.
constexpr const char* kHungUpReport = ": the line hung up\n";

std::string dump(const EchoShape& echo, int count) {
  std::string text = "<";
  for (int i = 0; i < count; ++i)
    text += std::string(i ? " " : "") + echo.bytes[i];
  return text + ">";
}

// The report (as a regular expression over stdout and stderr together) that
// a chip that keeps answering `fault` to `command` must draw from the tool.
std::string expectedReport(const std::string& command, const std::string& fault) {
  if (fault == "hangup")
    return kHungUpReport;
  if (fault == "extra")
    return kAnyReport;
  if (fault == "stuckbusy")
    return kBusyReport;
  if (command == "state") {
    const std::string sent = " Sent: <7f fe 00 00>\nRecvd: ";
    if (fault == "noanswer" || fault == "late")
      return sent + "<>";
    if (fault == "short")
      return sent + "<7f fe>";
    // An inverted status byte reads as busy, and as a failed CRC check.
    return std::string(kBusyReport) + "|CRC check failed";
  }
  for (const EchoShape& echo : kEchoes) {
    if (command != echo.command)
      continue;
    const std::string expected = "\nExpected: " + dump(echo, 4);
    if (fault == "noanswer" || fault == "late")
      return "Response: <>" + expected;
    if (fault == "short")
      return "Response: " + dump(echo, 2) + expected;
    if (fault == "corrupt") {
      // The chip inverts byte 3 of its answer.
      return std::string("Response: <") + echo.bytes[0] + " " + echo.bytes[1] + " " +
             echo.bytes[2] + " " + kAnyByte + ">" + expected;
    }
  }
  return "<no report known for " + command + ":" + fault + ">";
}

}  // namespace

const std::vector<CommandUnderTest>& commandsUnderTest() {
  // First frames: the enable of the first start; the third check-state
  // (the erase of sector 1); sector 1's erase; the first write-SRAM; the
  // fifth continue-write; sector 1's lead-in flash; the CRC check.
  static const std::vector<CommandUnderTest> commands = {
      {"enable", 1},   {"state", 3}, {"erase", 2}, {"sram", 1},
      {"continue", 5}, {"flash", 2}, {"crc", 1},
  };
  return commands;
}

const std::vector<std::string>& faultKinds() {
  static const std::vector<std::string> kinds = {"noanswer",  "short", "corrupt", "extra",
                                                 "stuckbusy", "late",  "hangup"};
  return kinds;
}

std::vector<std::string> cellOptions(const FaultCell& cell) {
  int first = 1;
  for (const CommandUnderTest& c : commandsUnderTest()) {
    if (c.name == cell.command)
      first = c.firstFrame;
  }
  const std::string count = cell.mode == FaultMode::Once ? "1" : "0";
  std::string fault = cell.command + ":" + cell.fault + ":" + std::to_string(first) + ":" + count;
  if (cell.fault == "late")
    fault += std::string(":") + kLateMs;
  std::vector<std::string> options = quickChipOptions();
  options.push_back("--fault");
  options.push_back(fault);
  return options;
}

std::optional<Outcome> expectedOutcome(const FaultCell& cell) {
  // Nothing brings a line back within the run.
  if (cell.fault == "hangup")
    return Outcome::GaveUp;
  if (cell.mode == FaultMode::Once)
    return Outcome::Recovered;
  // A missing, short, wrong or late echo of the CRC-check command is
  // reported, but the chip's check runs all the same and the status polls
  // decide (a late echo comes after the first poll's answer).
  if (cell.command == "crc" && cell.fault != "extra" && cell.fault != "stuckbusy")
    return Outcome::Recovered;
  // A late echo of one enable attempt lands in the next attempt's response
  // window, after its drain, and the chip counts as answering: the run goes
  // on. Were the tool 100 ms slower between attempts, the drain would take
  // the echo and the tool would give up, as rightly.
  if (cell.command == "enable" && cell.fault == "late")
    return std::nullopt;
  return Outcome::GaveUp;
}

std::string skipReason(const FaultCell& cell) {
  if (cell.mode == FaultMode::Always && cell.base)
    return "over a base, a chip that stays broken fails the short first pass, then the same full "
           "passes as the cell without a base";
  if (cell.mode == FaultMode::Always && cell.command == "crc" && cell.fault == "stuckbusy")
    return "three whole-flash tries each wait out the 60 s CRC-busy bound";
  if (cell.mode == FaultMode::Always && cell.fault == "hangup")
    return "a hang-up is for good: the same run as its once cell";
  return "";
}

std::vector<FaultCell> fullMatrix() {
  std::vector<FaultCell> cells;
  for (const bool base : {false, true}) {
    for (FaultMode mode : {FaultMode::Once, FaultMode::Always}) {
      for (const CommandUnderTest& command : commandsUnderTest()) {
        for (const std::string& fault : faultKinds()) {
          FaultCell cell{command.name, fault, mode, base};
          if (skipReason(cell).empty())
            cells.push_back(cell);
        }
      }
    }
  }
  return cells;
}

CellResult judgeCell(const FaultCell& cell, const SandboxRun& run) {
  CellResult result;
  result.exitStatus = run.status;
  result.resets = run.number("resets");
  result.wallMs = run.elapsedMs;
  const std::string status = lastStatusText(run.out);
  const auto wrong = [&result](const std::string& why) {
    result.outcome = Outcome::Wrong;
    result.why = why;
    return result;
  };
  if (const std::string why = runNotJudged(run, kHardLimitMs); !why.empty())
    return wrong(why);
  if (run.elapsedMs > kCellBoundMs)
    return wrong("took " + std::to_string(run.elapsedMs) + " ms, over the bound");
  if (const std::string why = boardLeftChanged(run); !why.empty())
    return wrong(why);
  if (cell.fault == "hangup" && run.out.find("Retrying") != std::string::npos)
    return wrong("a countdown after the line hung up: no retry can bring it back");
  if (run.status == 0) {
    if (run.value("flash_matches") != "1")
      return wrong("EXIT 0 WITH A FLASH THAT DIFFERS from the image at " +
                   run.value("flash_first_difference"));
    if (!endsInDone(status))
      return wrong("exit 0, but the status line ends in '" + status + "'");
    result.outcome = Outcome::Recovered;
    return result;
  }
  if (run.status != 1)
    return wrong("exit status " + std::to_string(run.status));
  if (!status.ends_with("Failed"))
    return wrong("exit 1, but the status line ends in '" + status + "', not Failed");
  const std::string report = expectedReport(cell.command, cell.fault);
  if (!std::regex_search(run.out + run.wholeErr(), std::regex(report)))
    return wrong("exit 1 without the report /" + report + "/");
  result.outcome = Outcome::GaveUp;
  return result;
}

CellResult runCell(const FaultCell& cell, const TestFirmware& firmware) {
  const testing_support::TempDir dir(kScratchPrefix);
  std::vector<std::string> options = cellOptions(cell);
  options.push_back("--expect-bin");
  options.push_back(firmware.binPath);
  std::vector<std::string> toolArgs;
  if (cell.base) {
    options.insert(options.end(), {"--initial-flash", firmware.basePath});
    toolArgs = {"--base", firmware.basePath};
  }
  const SandboxRun run = runSandbox(dir, options, firmware.hexPath, kHardLimitMs, toolArgs);
  CellResult result = judgeCell(cell, run);
  const std::optional<Outcome> expected = expectedOutcome(cell);
  if (result.outcome != Outcome::Wrong && expected && result.outcome != *expected) {
    result.why = std::string(outcomeName(result.outcome)) + " where a correct tool " +
                 (expected == Outcome::Recovered ? "recovers" : "gives up");
    result.outcome = Outcome::Wrong;
  }
  return result;
}

const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Recovered:
      return "recovered";
    case Outcome::GaveUp:
      return "gave up";
    case Outcome::Wrong:
      return "WRONG";
  }
  return "?";
}

const char* modeName(FaultMode mode) {
  return mode == FaultMode::Once ? "once" : "always";
}

std::string tableHeader() {
  char line[160];
  snprintf(line, sizeof line, "%-9s %-10s %-7s %-4s %-10s %4s %6s %8s  %s\n", "command", "fault",
           "mode", "base", "outcome", "exit", "resets", "time", "note");
  return line;
}

std::string tableRow(const FaultCell& cell, const CellResult& result) {
  char line[160];
  snprintf(line, sizeof line, "%-9s %-10s %-7s %-4s %-10s %4d %6lld %7.1fs  ", cell.command.c_str(),
           cell.fault.c_str(), modeName(cell.mode), cell.base ? "yes" : "no",
           outcomeName(result.outcome), result.exitStatus, static_cast<long long>(result.resets),
           static_cast<double>(result.wallMs) / 1000.0);
  return line + result.why + "\n";
}

}  // namespace reliability
