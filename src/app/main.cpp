#include <string>

#include "app/cancel.h"
#include "console/message.h"
#include "image/hex_reader.h"

namespace {
constexpr int kErrorFd = 2;
constexpr int kFailureStatus = 1;
constexpr int kRequiredArguments = 2;
}  // namespace

int main(int argc, char** argv) {
  // First of all, so that a signal never finds the default action once the
  // run has started.
  installSignalHandlers();
  if (argc - 1 < kRequiredArguments) {
    // A caller may exec us with an empty argument vector: no name to show.
    const char* program = argc > 0 ? argv[0] : "";
    printMessage(std::string("Usage ") + program + " hexFile /dev/ttyPath\n", kErrorFd);
    return kFailureStatus;
  }

  FirmwareImage image = readHexFile(argv[1]);
  if (image.empty()) {
    return kFailureStatus;
  }

  printMessage("uartflash: chip link not built yet\n", kErrorFd);
  return kFailureStatus;
}
