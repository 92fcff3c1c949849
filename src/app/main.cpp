#include <signal.h>

#include <cstdint>
#include <string>

#include "app/cancel.h"
#include "app/flash_steps.h"
#include "console/message.h"
#include "console/status_line.h"
#include "image/hex_reader.h"
#include "programmer/chip_programmer.h"
#include "sysio/standard_descriptors.h"

namespace {
constexpr int kErrorFd = 2;
constexpr int kSuccessStatus = 0;
constexpr int kFailureStatus = 1;
constexpr int kRequiredArguments = 2;
constexpr uint32_t kResetGpio = 22;

// Connects to the chip and runs the retried flash; true only after the
// chip's own CRC check passed.
bool flashImage(const char* ttyPath, const FirmwareImage& image) {
  ChipProgrammer programmer(ttyPath, kResetGpio);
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

  if (argc - 1 < kRequiredArguments) {
    // A caller may exec us with an empty argument vector: no name to show.
    const char* program = argc > 0 ? argv[0] : "";
    printMessage(std::string("Usage ") + program + " hexFile /dev/ttyPath\n", kErrorFd);
    return kFailureStatus;
  }

  const FirmwareImage image = readHexFile(argv[1]);
  if (image.empty()) {
    return kFailureStatus;
  }
  return flashImage(argv[2], image) ? kSuccessStatus : kFailureStatus;
}
