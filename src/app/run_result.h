#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/command_line.h"
#include "programmer/run_record.h"

// How a run that got past its command line ended, as --result reports it.
enum class RunOutcome {
  Flashed,
  Checked,
  Read,
  Verified,
  Refused,  // failed before the reset line was driven: nothing changed
  Failed,   // failed after that
  Cancelled,
};

// `succeeded`: the command did all its work; `cancelled`: a signal asked
// the run to stop.
RunOutcome runOutcome(CommandAction action, bool succeeded, bool cancelled,
                      const RunRecord& record);

// One JSON object and a newline; see --result in the manual.
std::string formatRunResult(RunOutcome outcome, const RunRecord& record, int64_t durationMs);

// A JSON string: quotes, backslashes and control characters escaped; bytes
// that are not UTF-8 become U+FFFD.
std::string jsonString(std::string_view text);

// Writes the result to `path`, replacing it whole or not at all. Prints its
// own message on failure.
bool writeRunResult(const char* path, RunOutcome outcome, const RunRecord& record,
                    int64_t durationMs);
