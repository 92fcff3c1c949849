#include <signal.h>

#include <string>

#include "app/cancel.h"
#include "app/command_line.h"
#include "app/flash_steps.h"
#include "console/message.h"
#include "console/status_line.h"
#include "image/hex_reader.h"
#include "programmer/chip_programmer.h"
#include "sysio/standard_descriptors.h"
#include "sysio/timed_io.h"

namespace {
constexpr int kOutputFd = 1;
constexpr int kErrorFd = 2;
constexpr int kSuccessStatus = 0;
constexpr int kFailureStatus = 1;
constexpr int kAnswerTimeoutMs = 1000;

// Connects to the chip and runs the retried flash; true only after the
// chip's own CRC check passed.
bool flashImage(const CommandLine& commandLine, const FirmwareImage& image) {
  ChipProgrammer programmer(commandLine.ttyPath, commandLine.resetLine,
                            !commandLine.keepPortLatency);
  // A chip that does not answer at start is not retried: the wiring or the
  // tty is wrong, and retrying would only hide that.
  bool flashed = false;
  if (programmer.interfaceEnabled) {
    FlashJob job{&programmer, &image, 0};
    flashed = flashWithRetry(&job);
  }
  if (!flashed && !isCancelled()) {
    printStatus("Failed");
  }
  return flashed;
}

// --help and --version: nothing has been drawn, so nothing to wipe.
int answer(const std::string& text) {
  return writeAll(kOutputFd, text.data(), text.size(), kAnswerTimeoutMs) == IOStatus::OK
             ? kSuccessStatus
             : kFailureStatus;
}
}  // namespace

int main(int argc, char** argv) {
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

  const CommandLine commandLine = parseCommandLine(argc, argv);
  // A caller may exec us with an empty argument vector: no name to show.
  const char* program = argc > 0 ? argv[0] : "";
  switch (commandLine.action) {
    case CommandAction::ShowUsage:
      printMessage(usageText(program), kErrorFd);
      return kFailureStatus;
    case CommandAction::Reject:
      printMessage(rejectionText(program, commandLine.error), kErrorFd);
      return kFailureStatus;
    case CommandAction::ShowHelp:
      return answer(helpText(program));
    case CommandAction::ShowVersion:
      return answer(versionText());
    case CommandAction::Flash:
      break;
  }

  const FirmwareImage image = readHexFile(commandLine.hexFile, isCancelled);
  if (image.empty()) {
    return kFailureStatus;
  }
  return flashImage(commandLine, image) ? kSuccessStatus : kFailureStatus;
}
