/*
 * Installs firmware on the chip through the flash tool, commits it or rolls it back, and reports
 * where things stand. What is known about the chip lives in files in the state directory, which
 * the commands read afresh. Install and rollback share flashBetweenCommands, which writes a mark
 * before the tool starts and settles it from the tool's result, so a run cut short still shows
 * that a flash may have begun. A passed install leaves its mark at Flashed until commitInstall
 * records it or rollBack flashes the way back. The three commands finish a half-done commit before
 * they read the state.
 */
#include "keeper/keeper.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <optional>

#include "console/quoted_text.h"
#include "keeper/durable_file.h"
#include "keeper/firmware_check.h"
#include "keeper/keeper_state.h"
#include "keeper/settings.h"
#include "keeper/tool_command.h"
#include "keeper/tool_result.h"
#include "sysio/timed_io.h"

namespace {

using namespace keeper_files;

constexpr const char* kProgram = "uartflash-keeper: ";
// A HEX file for a 128 KB flash is well under this.
constexpr size_t kMaxHexSize = size_t{16} * 1024 * 1024;
constexpr int kConsoleWriteMs = 1000;

// The write has a time limit and its result is dropped: a log that takes nothing delays a command
// but does not fail it.
void say(int fd, const std::string& text) {
  const std::string line = kProgram + text + "\n";
  writeAll(fd, line.data(), line.size(), kConsoleWriteMs);
}

void log(const Keeper& keeper, const std::string& text) {
  say(keeper.logFd, text);
}

// For a command that stops before the tool is started, with the chip as it was.
CommandOutcome refused(std::string reason) {
  return {kKeeperRefused, std::move(reason)};
}

// Names and versions end up in one-line files and key=value lines.
bool isOneLineText(const std::string& text) {
  // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there and
  // fail as control characters. An empty text passes, so the caller checks for an empty name
  // itself.
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return false;
  return true;
}

// Gives "pump version 1.2 (/state/a.hex, checksum 0x1A2B3C4D)", or "pump (/state/a.hex, ..." when
// the version is empty.
std::string describe(const Firmware& firmware) {
  std::string text = firmware.name;
  if (!firmware.version.empty())
    text += " version " + firmware.version;
  return text + " (" + firmware.file + ", checksum " + firmware.checksum + ")";
}

// What a rollback flashes while an install is marked: the committed
// firmware, else the factory firmware; none when neither is there.
std::optional<Firmware> wayBack(const StateView& view, const Settings& settings) {
  if (view.committed)
    return view.committed;
  // The empty checksum tells checkWayBack that nothing was recorded to compare with.
  if (!settings.factoryFirmware.empty())
    return Firmware{.name = "factory firmware " + settings.factoryFirmware,
                    .version = "",
                    .checksum = "",
                    .file = settings.factoryFirmware};
  return std::nullopt;
}

// The way back read as a flash would take it; the committed file must still
// be the one committed.
bool checkWayBack(Firmware& back, std::string& error) {
  std::string checksum;
  if (!firmwareChecksum(back.file, checksum)) {
    error = "the way back, " + back.name + ", cannot be flashed: " + back.file + " fails its check";
    return false;
  }
  if (!back.checksum.empty() && checksum != back.checksum) {
    error = "the way back " + back.file + " has checksum " + checksum + ", not " + back.checksum +
            " as committed: the file changed since";
    return false;
  }
  // For the factory firmware this is the first checksum known. rollBack needs it filled in, since
  // judgeToolRun compares it with what the tool says it flashed.
  back.checksum = checksum;
  return true;
}

// Must come before readState, so that the view shows a commit that was cut short as finished.
// `finished` stays empty when there was none.
bool tidy(const Keeper& keeper, std::string& error) {
  std::string finished;
  if (!tidyState(keeper.stateDir, finished, error))
    return false;
  if (!finished.empty())
    log(keeper, "finished the commit of " + finished + " that was cut short");
  return true;
}

// The order counts: a process that did not start has neither status nor signal to tell, and one
// that did not exit has no exit status.
std::string exitText(const ChildExit& exit) {
  if (!exit.started)
    return "could not be started";
  if (!exit.exited)
    return "was killed by signal " + std::to_string(exit.signal);
  return "ended with exit status " + std::to_string(exit.status);
}

// Runs a maker's command; true when it succeeded, else `why` says how it ended.
bool runMakersCommand(const Keeper& keeper, const std::string& command, std::string& why) {
  // A command that is not set counts as done, without starting a shell.
  if (command.empty())
    return true;
  const ChildExit exit = keeper.system.runCommand(keeper.system.context, command);
  if (exit.started && exit.exited && exit.status == 0)
    return true;
  why = exitText(exit) + ": " + command;
  return false;
}

// The end decides what becomes of the mark in flashBetweenCommands: Passed hands it to the
// caller's step, Refused puts the previous one back, NoAnswer notes the silence in it, and Failed
// leaves it as written before the tool ran.
enum class FlashEnd { Passed, Refused, NoAnswer, Failed };

struct FlashReport {
  FlashEnd end = FlashEnd::Failed;
  std::string reason;
};

std::string timesText(int count) {
  return count == 1 ? "once" : std::to_string(count) + " times";
}

// What the tool's run did, from its exit and its result file.
FlashReport judgeToolRun(const Keeper& keeper, const Settings& settings, const ChildExit& exit,
                         const std::string& expectedChecksum) {
  std::string text;
  const std::string resultPath = keeper.stateDir + "/" + kResult;
  const bool haveText = readWholeFile(resultPath, text, kMaxHexSize);
  std::string ignored;
  // Removed once read, so that a later run that leaves no result is not judged by this one. A
  // failed removal does not change the verdict on this run.
  removeDurably(keeper.stateDir, kResult, ignored);
  if (haveText && !text.empty()) {
    // The result, one line, into the log.
    const std::string line = text.substr(0, text.find('\n'));
    log(keeper, "uartflash result: " + line);
  }
  const std::optional<ToolResult> result =
      haveText ? parseToolResult(text) : std::optional<ToolResult>();
  // Without a result the exit decides: a tool that could not start has not touched the chip, while
  // one that started and left nothing may have died halfway through, so that counts as failed.
  if (!result) {
    if (!exit.started)
      return {FlashEnd::Refused, "uartflash could not be started: " + exit.lastError};
    return {FlashEnd::Failed, "uartflash " + exitText(exit) +
                                  " and left no result: the chip may hold part of the flash"};
  }
  // The result and the exit status must agree. A result of "flashed" with another exit status
  // falls through to the failures below.
  if (result->outcome == "flashed" && exit.exited && exit.status == 0) {
    // The expected checksum was taken before the tool read the file, so a difference here means
    // that the chip passed with another image than the one the mark names.
    if (result->imageChecksum != expectedChecksum)
      return {FlashEnd::Failed, "uartflash flashed an image with checksum " +
                                    result->imageChecksum + ", not " + expectedChecksum +
                                    ": the file changed during the install"};
    return {FlashEnd::Passed, ""};
  }
  // Refused before the reset line was driven: neither the chip nor the board changed.
  if (result->outcome == "refused") {
    // Asked so that the reason can name who holds the tty, which then stands in place of the
    // tool's own last error line.
    const std::string holders = keeper.system.ttyHolders(keeper.system.context, settings.tty);
    if (!holders.empty())
      return {FlashEnd::Refused, "the tty is held by " + holders};
    return {FlashEnd::Refused,
            "uartflash refused the flash" + (exit.lastError.empty() ? "" : ": " + exit.lastError)};
  }
  // A cancelled run is kept out of this case: it may have stopped before the chip had a chance to
  // answer, which says nothing about the chip.
  if (!result->chipAnswered && result->outcome != "cancelled")
    return {FlashEnd::NoAnswer, "the chip did not answer"};
  if (result->outcome == "cancelled")
    return {FlashEnd::Failed, "the flash was cancelled by a signal"};
  if (result->crcChecksFailed > 0)
    return {FlashEnd::Failed, "the chip's CRC check failed " + timesText(result->crcChecksFailed)};
  return {FlashEnd::Failed,
          "the flash failed" + (exit.lastError.empty() ? "" : ": " + exit.lastError)};
}

// What an unreadable mark stands for: a flash that may have begun, of what
// nobody knows.
constexpr const char* kUnknownFirmware = "an unknown firmware";

// The mark that a refused flash puts back: the one there was, as it was, and
// for one that could not be read at all, one that still says that a flash
// may have begun (none would say the chip holds the committed firmware).
std::string markToPutBack(const StateView& view) {
  if (view.markUnreadable && view.markText.empty())
    return formatMark({.name = kUnknownFirmware});
  return view.markText;
}

struct FlashPlan {
  std::vector<std::string> args;  // the tool's
  std::string checksum;           // of the file flashed
  Mark mark;                      // written, synced, before the tool starts
  std::string previousMark;       // put back if the tool refuses; empty: none
};

// The before command, the mark, the tool, the state `onPassed` records, the
// after command; what the flash did. A failing after command makes
// `afterFailed` say why.
template <typename OnPassed>
FlashReport flashBetweenCommands(const Keeper& keeper, const Settings& settings,
                                 const FlashPlan& plan, OnPassed onPassed,
                                 std::string& afterFailed) {
  FlashReport report;
  std::string why;
  std::string error;
  // The steps up to the tool run in this order so that whatever stops them ends as Refused, with
  // nothing flashed. The before command comes ahead of the mark, so its failure leaves the state
  // directory untouched.
  if (!runMakersCommand(keeper, settings.beforeFlash, why)) {
    report = {FlashEnd::Refused, "the command before the flash " + why + ": nothing flashed"};
  } else if (keeper.system.terminated(keeper.system.context)) {
    // Looked at after the before command, since a stop may have come while that ran.
    report = {FlashEnd::Refused, "terminated before the flash: nothing flashed"};
  } else if (!writeMark(keeper.stateDir, plan.mark, error)) {
    // The new mark may stand even so (a directory that could not be synced).
    std::string ignored;
    // The report below carries the error of the mark's writing; a failure to put the old one back
    // is not told.
    restoreMark(keeper.stateDir, plan.previousMark, ignored);
    report = {FlashEnd::Refused, error + ": nothing flashed"};
  } else {
    const ChildExit exit = keeper.system.runTool(keeper.system.context, plan.args);
    report = judgeToolRun(keeper, settings, exit, plan.checksum);
    bool recorded = true;
    if (report.end == FlashEnd::Passed) {
      // On success nothing but the caller knows what to record: an install moves its file and
      // marks it Flashed, a rollback removes the mark.
      recorded = onPassed(error);
    } else if (report.end == FlashEnd::Refused) {
      recorded = restoreMark(keeper.stateDir, plan.previousMark, error);
    } else if (report.end == FlashEnd::NoAnswer) {
      // The stage stays, but the cleared flag makes commitInstall refuse and statusText name the
      // silent chip as the reason.
      Mark unanswered = plan.mark;
      unanswered.chipAnswered = false;
      recorded = writeMark(keeper.stateDir, unanswered, error);
    }
    // Even a passed flash ends as Failed when the state could not be recorded, since the files no
    // longer tell what the chip holds. A flash that failed has nothing to record: its mark already
    // says that it began.
    if (!recorded)
      report = {FlashEnd::Failed, error};
  }
  // Runs on every path, also after a before command that failed or a flash that was refused, so
  // the maker's command must cope with both.
  if (!runMakersCommand(keeper, settings.afterFlash, why))
    afterFailed = "the command after the flash " + why;
  return report;
}

int statusOf(FlashEnd end) {
  switch (end) {
    case FlashEnd::Passed:
      return kKeeperDone;
    case FlashEnd::Refused:
      return kKeeperRefused;
    case FlashEnd::NoAnswer:
      return kKeeperNoAnswer;
    case FlashEnd::Failed:
      break;
  }
  return kKeeperFailed;
}

// The settings and the tool's command line for flashing `hexFile`.
bool prepareFlash(const Keeper& keeper, const std::string& hexFile, const std::string& base,
                  Settings& settings, std::vector<std::string>& args, std::string& error) {
  if (!readSettings(keeper.settingsFile, settings, error))
    return false;
  const FlashRequest request{
      .hexFile = hexFile, .resultFile = keeper.stateDir + "/" + kResult, .baseFile = base};
  return toolArguments(settings, keeper.settingsFile, request, args, error);
}

bool makeStateDir(const Keeper& keeper, std::string& error) {
  // EEXIST tells that the name is taken, not that it is a directory; if it is something else, the
  // write that follows fails.
  if (mkdir(keeper.stateDir.c_str(), 0755) == 0 || errno == EEXIST)
    return true;
  error = "cannot make " + keeper.stateDir + ": " + strerror(errno);
  return false;
}

}  // namespace

// The checks stand ahead of flashBetweenCommands, so a refusal among them leaves the chip and the
// mark as they were, though tidy may have finished an earlier commit.
CommandOutcome installFirmware(const Keeper& keeper, const std::string& name,
                               const std::string& version, const std::string& hexFile) {
  std::string error;
  if (name.empty() || !isOneLineText(name))
    return refused("the firmware's name must be one line of text, not " + inQuotes(name));
  if (!isOneLineText(version))
    return refused("the version must be one line of text, not " + inQuotes(version));
  if (!tidy(keeper, error))
    return refused(error);
  std::string checksum;
  if (!firmwareChecksum(hexFile, checksum))
    return refused(hexFile + " fails its check: nothing flashed");
  const StateView view = readState(keeper.stateDir);
  if (!view.unreadable.empty())
    return refused(view.unreadable + " cannot be read: nothing flashed");
  // Only a chip known to hold the committed firmware has it as a base.
  const bool holdsCommitted = view.committed && !view.mark && !view.markUnreadable;
  // The tool flashes the copy that a commit keeps, so that what the chip
  // passed is what is kept, whatever becomes of FILE meanwhile.
  const std::string incoming = keeper.stateDir + "/" + kIncomingHex;
  Settings settings;
  std::vector<std::string> args;
  // The copy at `incoming` does not exist yet. Building the command line first lets an error in
  // the settings refuse before anything is written.
  if (!prepareFlash(keeper, incoming, holdsCommitted ? view.committed->file : "", settings, args,
                    error))
    return refused(error);
  std::optional<Firmware> back = wayBack(view, settings);
  // Checked before the flash, because a way back found damaged afterwards would leave a failed
  // install with nothing to return to.
  if (back && !checkWayBack(*back, error))
    return refused(error + ": install refused");
  if (!back && !settings.allowNoRollback)
    return refused("no way back: nothing is committed and FACTORY_FIRMWARE is not set in " +
                   keeper.settingsFile +
                   " (set it, or ALLOW_NO_ROLLBACK=yes for a first install with no way back)");
  std::string hexText;
  if (!readWholeFile(hexFile, hexText, kMaxHexSize))
    return refused(hexFile + ": cannot be read: " + strerror(errno));
  // Kept aside now, so that a full disk refuses before the chip is touched.
  if (!makeStateDir(keeper, error) || !writeDurably(keeper.stateDir, kIncomingHex, hexText, error))
    return refused(error + ": nothing flashed");
  std::string copied;
  // The first check and the copy read the file separately. If it changed in between, the copy has
  // another checksum than the one that the log and the mark are about to name.
  if (!firmwareChecksum(incoming, copied) || copied != checksum) {
    removeDurably(keeper.stateDir, kIncomingHex, error);
    return refused(hexFile + " changed while it was read: nothing flashed");
  }

  log(keeper, "installing " + name + (version.empty() ? "" : " version " + version) + " from " +
                  hexFile + ", checksum " + checksum + ", on " + settings.tty +
                  "; way back: " + (back ? describe(*back) : "none (ALLOW_NO_ROLLBACK=yes)"));
  // An install may follow one that is still marked. The way back stays the committed or factory
  // firmware, and the earlier mark returns if the tool refuses.
  const FlashPlan plan{.args = args,
                       .checksum = checksum,
                       .mark = {.name = name,
                                .version = version,
                                .checksum = checksum,
                                .stage = MarkStage::Flashing,
                                .chipAnswered = true},
                       .previousMark = markToPutBack(view)};
  std::string afterFailed;
  const FlashReport report = flashBetweenCommands(
      keeper, settings, plan,
      [&](std::string& why) {
        // The file moves first and the Flashed mark follows. A cut between the two leaves the mark
        // at Flashing, which commitInstall refuses; the other way round, the mark could vouch for
        // a file that is not in place.
        Mark flashed = plan.mark;
        flashed.stage = MarkStage::Flashed;
        return renameDurably(keeper.stateDir, kIncomingHex, kInstalledHex, why) &&
               writeMark(keeper.stateDir, flashed, why);
      },
      afterFailed);
  std::string ignored;
  // After a pass the file has moved away and there is nothing to remove; after any other end this
  // drops the copy if it is still there.
  removeDurably(keeper.stateDir, kIncomingHex, ignored);
  if (report.end == FlashEnd::Passed && afterFailed.empty()) {
    log(keeper, "the chip holds " + name + ", checksum " + checksum + ": commit or roll back");
    return {};
  }
  // The flash stands although the command reports failure: the mark is at Flashed, so the install
  // can still be committed or rolled back.
  if (report.end == FlashEnd::Passed) {
    log(keeper, "the chip holds " + name + ", checksum " + checksum);
    return {kKeeperFailed, afterFailed};
  }
  // The caller gets the reason of the flash, so the after command's failure goes to the log.
  if (!afterFailed.empty())
    log(keeper, afterFailed);
  return {statusOf(report.end), report.reason};
}

CommandOutcome commitInstall(const Keeper& keeper) {
  std::string error;
  std::string finished;
  // Calls tidyState itself, not tidy: a commit finished here is the very one asked for, so it is
  // reported as this command's success.
  if (!tidyState(keeper.stateDir, finished, error))
    return {kKeeperFailed, error};
  if (!finished.empty()) {
    log(keeper, "committed " + finished);
    return {};
  }
  const StateView view = readState(keeper.stateDir);
  if (view.markUnreadable)
    return refused(keeper.stateDir + "/" + kMark + " cannot be read: nothing committed");
  // Counts as success, so that a commit can be repeated after it has gone through.
  if (!view.mark) {
    log(keeper, "no install pending: nothing to commit");
    return {};
  }
  const Mark& mark = *view.mark;
  // Both are needed. A mark at Flashing or RollingBack belongs to a flash that did not pass, and a
  // cleared flag to a chip that gave no answer.
  if (mark.stage != MarkStage::Flashed || !mark.chipAnswered)
    return refused("the install of " + mark.name +
                   " has not passed the chip's check: nothing committed (roll back)");
  const std::string installed = keeper.stateDir + "/" + kInstalledHex;
  std::string checksum;
  std::string hexText;
  // The file is checked again since it may have changed after the flash, and what is committed
  // here is what a later rollback flashes.
  if (!firmwareChecksum(installed, checksum) || checksum != mark.checksum ||
      !readWholeFile(installed, hexText, kMaxHexSize))
    return refused(installed + " is not the file the chip passed (checksum " + mark.checksum +
                   "): nothing committed (roll back)");
  if (!recordCommit(keeper.stateDir, mark, hexText, error))
    return {kKeeperFailed, error + ": the commit of " + mark.name + " is not done"};
  log(keeper, "committed " + mark.name + ", checksum " + mark.checksum);
  return {};
}

// `recovering` changes the wording of the log and nothing else.
CommandOutcome rollBack(const Keeper& keeper, bool recovering) {
  std::string error;
  if (!tidy(keeper, error))
    return {kKeeperFailed, error};
  const StateView view = readState(keeper.stateDir);
  if (!view.mark && !view.markUnreadable) {
    log(keeper, recovering ? "no install was cut short: nothing to recover"
                           : "no install pending: nothing to roll back");
    return {};
  }
  if (!view.unreadable.empty())
    return refused(view.unreadable + " cannot be read: nothing flashed");
  // An unreadable mark still says a flash may have begun.
  Mark marked;
  if (view.mark)
    marked = *view.mark;
  else
    marked.name = kUnknownFirmware;
  Settings settings;
  if (!readSettings(keeper.settingsFile, settings, error))
    return refused(error);
  std::optional<Firmware> back = wayBack(view, settings);
  if (!back)
    return refused(
        "no way back to flash: nothing is committed and FACTORY_FIRMWARE is not set "
        "in " +
        keeper.settingsFile + "; the chip's firmware is unknown");
  if (!checkWayBack(*back, error))
    return refused(error + "; the chip's firmware is unknown");
  std::vector<std::string> args;
  // No base is given, because a marked chip may hold anything. The settings are read a second time
  // in here, as the first reading was needed to find which file to flash.
  if (!prepareFlash(keeper, back->file, "", settings, args, error))
    return refused(error);
  log(keeper, std::string(recovering ? "recovering" : "rolling back") + " from " + marked.name +
                  " to " + describe(*back) + " on " + settings.tty);
  // Keeps the name of the install being undone, so that a rollback that fails can still say what
  // it started from. The flag is set again because the old mark may come from a chip that did not
  // answer.
  Mark rolling = marked;
  rolling.stage = MarkStage::RollingBack;
  rolling.chipAnswered = true;
  const FlashPlan plan{.args = args,
                       .checksum = back->checksum,
                       .mark = rolling,
                       .previousMark = markToPutBack(view)};
  std::string afterFailed;
  // Removing the mark is all there is to record: without one, the chip counts as holding the
  // committed firmware, or the factory firmware when none is committed, which is the same choice
  // that wayBack made.
  const FlashReport report = flashBetweenCommands(
      keeper, settings, plan, [&](std::string& why) { return removeMark(keeper.stateDir, why); },
      afterFailed);
  if (report.end == FlashEnd::Passed) {
    log(keeper, "rolled back: the chip holds " + describe(*back));
    // The chip holds the way back whatever the after command did: its
    // failure is an error of its own.
    if (!afterFailed.empty())
      say(keeper.errorFd, afterFailed);
    return {};
  }
  if (!afterFailed.empty())
    log(keeper, afterFailed);
  return {statusOf(report.end), report.reason};
}

// Reports what it can instead of refusing: unreadable state and bad settings become lines of the
// text. It does not tidy first, so a commit cut short is shown as the files stand.
std::string statusText(const Keeper& keeper) {
  const StateView view = readState(keeper.stateDir);
  Settings settings;
  std::string settingsError;
  const bool settingsRead = readSettings(keeper.settingsFile, settings, settingsError);
  std::string text;
  const bool marked = view.mark || view.markUnreadable;
  const bool known = view.unreadable.empty();
  // Left out while a mark stands, since the chip may then hold something else; the rollback line
  // tells whether there is a committed firmware to return to.
  if (view.committed && !marked && known) {
    text += "firmware=" + view.committed->name + "\n";
    if (!view.committed->version.empty())
      text += "firmware_version=" + view.committed->version + "\n";
    text += "firmware_checksum=" + view.committed->checksum + "\n";
  }
  if (!settings.factoryFirmware.empty())
    text += "factory=" + settings.factoryFirmware + "\n";
  if (view.mark) {
    text += "installing=" + view.mark->name + "\n";
    if (!view.mark->version.empty())
      text += "install_version=" + view.mark->version + "\n";
  }
  if (marked) {
    const std::optional<Firmware> back = wayBack(view, settings);
    text += std::string("rollback=") +
            (view.committed ? "committed"
             : back         ? "factory"
                            : "none") +
            "\n";
  }
  // The cases go from the least certain to the most, and later ones rely on the earlier being
  // ruled out. A mark at Flashing whose chip was silent gives "the chip did not answer"; with the
  // flag set, it gives "a flash of NAME began and did not pass the chip's check".
  std::string chip;
  std::string why;
  if (!known) {
    chip = "unknown";
    why = view.unreadable + " cannot be read";
  } else if (view.markUnreadable) {
    chip = "unknown";
    why = "the in-progress mark cannot be read";
  } else if (view.mark && !view.mark->chipAnswered) {
    chip = "unknown";
    why = "the chip did not answer";
  } else if (view.mark && view.mark->stage == MarkStage::Flashed) {
    chip = "installed";
  } else if (view.mark) {
    chip = "unknown";
    why = view.mark->stage == MarkStage::RollingBack
              ? "a rollback from " + view.mark->name + " began and did not pass the chip's check"
              : "a flash of " + view.mark->name + " began and did not pass the chip's check";
  } else if (view.committed) {
    chip = "committed";
  } else if (!settings.factoryFirmware.empty()) {
    // With neither mark nor commit, factory and empty are told apart by the settings alone.
    chip = "factory";
  } else {
    chip = "empty";
  }
  text += "chip=" + chip + "\n";
  if (!why.empty())
    text += "chip_unknown=" + why + "\n";
  if (!settingsRead)
    text += "settings_error=" + settingsError + "\n";
  return text;
}
