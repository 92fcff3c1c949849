#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/command_line.h"
#include "console/console.h"
#include "programmer/run_record.h"
#include "sysio/replacing_file.h"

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

// The file that a run's result goes to, from the run's start to its end.
struct ResultFile {
  const char* path = nullptr;
  ReplacingFile file;  // the new file, created at the start
  bool fifo = false;   // a FIFO stands at `path`: written in place
};

// Before the run: refuses a `path` that is a device or a directory, or the
// HEX file itself by any name; removes a result that an earlier run left
// there (the name itself: a symbolic link goes, its target stays), so that a
// run killed on its way leaves none; and creates the new file that will
// replace it, so that a directory that cannot take it refuses the run now,
// before anything is touched. Prints its own message on failure.
bool prepareRunResult(Console& console, const char* path, const char* hexFile, ResultFile& result);

// Writes the result, replacing the file whole or not at all. Prints its own
// message on failure, which after a flash says that the chip is fine.
bool writeRunResult(Console& console, ResultFile& result, RunOutcome outcome,
                    const RunRecord& record, int64_t durationMs);
