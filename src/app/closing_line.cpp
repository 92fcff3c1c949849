#include "app/closing_line.h"

namespace {

constexpr const char* kCancelled = "Cancelled by a signal";
constexpr const char* kUnknown = "The run could not finish";

}  // namespace

std::string closingLine(bool cancelled, const RunRecord& record) {
  std::string line = cancelled ? kCancelled : record.failure != nullptr ? record.failure : kUnknown;
  if (!record.eraseSent)
    return line + ". The flash was not changed: nothing to undo.\n";
  // Erased sectors hold 0xFF until programmed: the chip holds no whole
  // firmware now, and starting it would run whatever is left.
  return line + ". The flash may have changed (" + std::to_string(record.sectorsErased.count()) +
         " sectors erased, " + std::to_string(record.sectorsProgrammed.count()) +
         " programmed): flash it again, or roll back to the previous firmware.\n";
}
