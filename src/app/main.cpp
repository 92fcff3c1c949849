#include <signal.h>

#include <chrono>
#include <new>
#include <string>
#include <string_view>

#include "app/base_image.h"
#include "app/cancel.h"
#include "app/chip_connection.h"
#include "app/closing_line.h"
#include "app/command_line.h"
#include "app/flash_steps.h"
#include "app/run_result.h"
#include "console/console.h"
#include "console/message.h"
#include "console/status_line.h"
#include "image/hex_reader.h"
#include "image/image_summary.h"
#include "image/image_writer.h"
#include "image/sector_difference.h"
#include "programmer/chip_programmer.h"
#include "sysio/standard_descriptors.h"
#include "sysio/system_roots.h"

namespace {
constexpr int kSuccessStatus = 0;
constexpr int kFailureStatus = 1;
// Printed without allocating: there may be no memory left for it.
constexpr std::string_view kOutOfMemory = "uartflash: out of memory\n";
// The kernel's own trees, where the tty's holders, its port and the sysfs
// reset line are found.
constexpr SystemRoots kSystemRoots{};

// Connects to the chip and, if it answered, runs `work` on it; draws "Failed"
// when that did not succeed, unless the run was cancelled.
template <typename Work>
bool withChip(Console& console, const CommandLine& commandLine, RunRecord& record, Work work) {
  record.ttyPath = commandLine.ttyPath;
  ChipConnection connection(console, commandLine.ttyPath, commandLine.resetLine, kSystemRoots,
                            commandLine.keepPortLatency);
  record.boardTouched = connection.resetLine.wasDriven();
  if (!connection.tty.isOpen())
    record.failure = "The tty could not be used";
  else if (!connection.resetLine.isOpen())
    record.failure = "The reset line could not be used";
  RunContext run{.link = connection.tty.link(),
                 .resetLine = connection.resetLine.link(),
                 .clock = &systemClock(),
                 .cancel = signalCancelCheck(),
                 .console = console};
  ChipProgrammer programmer(run, {}, &record);
  // Into its programming interface; refused at once without the tty or the line.
  programmer.restartChip();
  // A chip that does not answer at start is not retried: the wiring or the
  // tty is wrong, and retrying would only hide that.
  const bool done = programmer.interfaceEnabled() && work(run, programmer);
  // Whatever the outcome: the chip is not left waiting in its programming
  // interface. --verify always ends this way.
  if (commandLine.restart || commandLine.action == CommandAction::Verify)
    programmer.restartIntoFirmware();
  if (!done && !run.cancelled()) {
    printOutcome(console, "Failed");
  } else if (!done) {
    // Also where no step saw it: a signal during the first chip restart.
    showCancelled(run);
  }
  // A run refused before the board was touched has said why, and changed
  // nothing; one that reached the chip ends with what it left there.
  if (!done && (record.boardTouched || run.cancelled())) {
    printClosingMessage(console, closingLine(run.cancelled(), record), kStderr);
  }
  return done;
}

// The retried flash; true only after the chip's own CRC check passed. With
// a base, the first pass leaves the sectors that it holds already.
bool flashImage(Console& console, const CommandLine& commandLine, const FirmwareImage& image,
                const FirmwareImage& base, RunRecord& record) {
  const SectorSet keep = base.empty() ? SectorSet{} : ~sectorsToRewrite(image, base);
  return withChip(console, commandLine, record,
                  [&image, &record, &keep](RunContext& run, ChipProgrammer& programmer) {
                    FlashJob job{.run = &run,
                                 .programmer = &programmer,
                                 .image = &image,
                                 .record = &record,
                                 .keep = keep};
                    return flashWithRetry(&job);
                  });
}

// Reads what the command line asks for, NVR first; writes nothing. Both reads
// run even when the first came up short: each prints what it got.
bool readChip(Console& console, const CommandLine& commandLine, RunRecord& record) {
  return withChip(console, commandLine, record,
                  [&commandLine](RunContext&, ChipProgrammer& programmer) {
                    bool allRead = true;
                    if (commandLine.readNVR && !programmer.readNVR())
                      allRead = false;
                    if (commandLine.readLockBits && !programmer.readLockBits())
                      allRead = false;
                    return allRead;
                  });
}

// The chip's own CRC check over what its flash holds; writes nothing.
bool verifyChip(Console& console, const CommandLine& commandLine, RunRecord& record) {
  return withChip(console, commandLine, record,
                  [](RunContext&, ChipProgrammer& programmer) { return programmer.runCRCCheck(); });
}

// Reads the HEX file, saves its image if asked, then checks or flashes it.
bool runWithImage(Console& console, const CommandLine& commandLine, RunRecord& record) {
  const bool check = commandLine.action == CommandAction::Check;
  record.hexFile = commandLine.hexFile;
  ImageCoverage coverage;
  // The summary is all that --check writes on standard output.
  const FirmwareImage image = readHexFile(console, commandLine.hexFile, signalCancelCheck(),
                                          check ? &coverage : nullptr, check ? kStderr : kStdout);
  if (image.empty()) {
    return false;
  }
  record.imageChecksum = summarizeImage(image, {}).checksum;
  FirmwareImage base;
  if (!readBase(console, commandLine, check, base))
    return false;
  // Saved before the chip is touched: a run that cannot save flashes nothing.
  if (commandLine.saveImage != nullptr &&
      !writeImageFile(console, commandLine.saveImage, image, commandLine.hexFile)) {
    return false;
  }
  if (check) {
    std::string summary = formatImageSummary(commandLine.hexFile, summarizeImage(image, coverage));
    if (!base.empty())
      summary += rewriteSummary(commandLine, sectorsToRewrite(image, base));
    return printMessage(console, summary, kStdout) == IOStatus::OK;
  }
  return flashImage(console, commandLine, image, base, record);
}

// The command's work; true when all of it was done.
bool runCommand(Console& console, const CommandLine& commandLine, RunRecord& record) {
  switch (commandLine.action) {
    case CommandAction::ReadChip:
      return readChip(console, commandLine, record);
    case CommandAction::Verify:
      return verifyChip(console, commandLine, record);
    case CommandAction::Check:
    case CommandAction::Flash:
      return runWithImage(console, commandLine, record);
    default:
      return false;
  }
}

// A refused command line that names a result file leaves "refused" there,
// not what an earlier run wrote; the paths it names are not taken as the
// run's, since the line was not understood.
void writeRefusedResult(Console& console, int argc, char** argv) {
  const RequestedResult requested = requestedResult(argc, argv);
  ResultFile result;
  if (requested.resultFile != nullptr &&
      prepareRunResult(console, requested.resultFile, requested.hexFile, result))
    writeRunResult(console, result, RunOutcome::Refused, RunRecord{}, 0);
}

int answer(Console& console, const std::string& text) {
  return printMessage(console, text, kStdout) == IOStatus::OK ? kSuccessStatus : kFailureStatus;
}

int run(Console& console, int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  // First of all, so that a signal never finds the default action once the
  // run has started.
  installSignalHandlers();
  // Before anything is opened: a closed standard descriptor would hand its
  // number to the HEX file or the tty, and the console would write into it.
  if (!openMissingStandardDescriptors()) {
    return kFailureStatus;
  }
  // A closed standard output (a log reader that died) must not end a flash
  // half-way: such writes just fail, as the status line already tolerates.
  signal(SIGPIPE, SIG_IGN);
  // A file size limit (ulimit -f) fails the write with EFBIG, which the
  // message names, instead of killing the run after the flash.
  signal(SIGXFSZ, SIG_IGN);

  // Parsing prints nothing; the renderer is chosen before anything is, a
  // rejected command line included, and never changes afterwards.
  const CommandLine commandLine = parseCommandLine(argc, argv);
  console = consoleFor(commandLine.progress);
  // A caller may exec us with an empty argument vector: no name to show.
  const char* program = argc > 0 ? argv[0] : "";
  switch (commandLine.action) {
    case CommandAction::ShowUsage:
      printMessage(console, usageText(program), kStderr);
      writeRefusedResult(console, argc, argv);
      return kFailureStatus;
    case CommandAction::Reject:
      printMessage(console, rejectionText(program, commandLine.error), kStderr);
      writeRefusedResult(console, argc, argv);
      return kFailureStatus;
    case CommandAction::ShowHelp:
      return answer(console, helpText(program));
    case CommandAction::ShowVersion:
      return answer(console, versionText());
    case CommandAction::ReadChip:
    case CommandAction::Verify:
    case CommandAction::Check:
    case CommandAction::Flash:
      break;
  }

  ResultFile result;
  if (!outputsSpareBase(console, commandLine))
    return kFailureStatus;
  if (commandLine.resultFile != nullptr &&
      !prepareRunResult(console, commandLine.resultFile, commandLine.hexFile, result)) {
    return kFailureStatus;
  }
  RunRecord record;
  const bool done = runCommand(console, commandLine, record);
  if (commandLine.resultFile != nullptr) {
    const RunOutcome outcome = runOutcome(commandLine.action, done, isCancelled(), record);
    const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // A result that cannot be written fails the run: its reader would take
    // the missing file for a flash that may have changed.
    if (!writeRunResult(console, result, outcome, record, duration.count()))
      return kFailureStatus;
  }
  return done ? kSuccessStatus : kFailureStatus;
}

}  // namespace

int main(int argc, char** argv) {
  // Live until the command line chooses; nothing is printed before it does.
  Console console;
  int status = kFailureStatus;
  // Unwinding on the way out gives the reset line and the tty back.
  try {
    status = run(console, argc, argv);
  } catch (const std::bad_alloc&) {
    printMessage(console, kOutOfMemory, kStderr);
  }
  // A status line still showing gets its end, after whatever the unwinding
  // printed.
  finishStatusLine(console);
  return status;
}
