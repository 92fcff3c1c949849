#include "app/base_image.h"

#include <sys/stat.h>

#include "app/cancel.h"
#include "console/message.h"
#include "console/quoted_text.h"
#include "image/hex_reader.h"
#include "sysio/standard_descriptors.h"

std::string rewriteSummary(const CommandLine& commandLine, const SectorSet& rewrite) {
  return escapedText(commandLine.hexFile) + " against the base " +
         escapedText(commandLine.baseFile) + ": a flash would rewrite " +
         std::to_string(rewrite.count()) + " of " + std::to_string(kSectorCount) + " sectors (" +
         sectorRanges(rewrite) + ")\n";
}

bool readBase(Console& console, const CommandLine& commandLine, bool check, FirmwareImage& base) {
  if (commandLine.baseFile == nullptr)
    return true;
  base = readHexFile(console, commandLine.baseFile, signalCancelCheck(), nullptr,
                     check ? kStderr : kStdout);
  if (!base.empty())
    return true;
  if (!isCancelled())
    printMessage(console,
                 "the base " + escapedText(commandLine.baseFile) + " was not read: nothing done\n",
                 kStderr);
  return false;
}

bool outputsSpareBase(Console& console, const CommandLine& commandLine) {
  struct stat base {};
  if (commandLine.baseFile == nullptr || stat(commandLine.baseFile, &base) != 0)
    return true;
  for (const char* output : {commandLine.resultFile, commandLine.saveImage}) {
    struct stat existing {};
    if (output != nullptr && stat(output, &existing) == 0 && existing.st_dev == base.st_dev &&
        existing.st_ino == base.st_ino) {
      printMessage(console,
                   escapedText(output) + " is the base " + escapedText(commandLine.baseFile) +
                       ": it is not written over\n",
                   kStderr);
      return false;
    }
  }
  return true;
}
