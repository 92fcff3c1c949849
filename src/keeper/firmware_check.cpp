#include "keeper/firmware_check.h"

#include <stdio.h>

#include "image/hex_reader.h"
#include "image/image_summary.h"

namespace {
constexpr size_t kChecksumTextSize = 16;
}  // namespace

bool firmwareChecksum(const std::string& hexFile, std::string& checksum) {
  // The reader's notes (a skipped record) go to the log, its errors to
  // stderr, as whole lines: no progress is drawn.
  Console console = consoleFor(ProgressStyle::None);
  const FirmwareImage image = readHexFile(console, hexFile.c_str(), {}, nullptr, kStdout);
  if (image.empty())
    return false;
  char text[kChecksumTextSize];
  snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(summarizeImage(image, {}).checksum));
  checksum = text;
  return true;
}
