#include "console/message.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "console/console_write.h"
#include "sysio/standard_descriptors.h"

namespace {

constexpr size_t kWipeBufferSize = 1024;
constexpr int kMessageTimeoutMs = 1000;
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr const char* kOKText = ": OK";

}  // namespace

IOStatus clearStatusLine(size_t width, int fd) {
  char wipe[kWipeBufferSize];
  // Never run past the buffer, whatever width a caller passes.
  const size_t blanks = std::min(width, kWipeBufferSize - 2);
  // The first return puts the blanks over the old text, the last brings the cursor back to the
  // left margin. A width of 2000 is cut to 1022 blanks, 1024 bytes in all.
  wipe[0] = '\r';
  memset(wipe + 1, ' ', blanks);
  wipe[blanks + 1] = '\r';
  return writeConsole(fd, wipe, blanks + 2, kMessageTimeoutMs);
}

IOStatus printMessage(Console& console, std::string_view text, int fd) {
  console.renderer->clearForMessage(console.drawn);
  return writeConsole(fd, text.data(), text.size(), kMessageTimeoutMs);
}

IOStatus printClosingMessage(Console& console, std::string_view text, int fd) {
  console.renderer->finish(console.drawn);
  return writeConsole(fd, text.data(), text.size(), kMessageTimeoutMs);
}

IOStatus printProgramMessage(Console& console, std::string_view text) {
  std::string line = program_invocation_name;
  line += ": ";
  line += text;
  line += '\n';
  return printMessage(console, line, kStderr);
}

bool reportStatus(Console& console, IOStatus status, std::string_view prefix) {
  if (status == IOStatus::OK)
    return true;
  printProgramMessage(console, std::string(prefix) + statusMessage(status));
  return false;
}

bool showStatus(Console& console, IOStatus status) {
  const char* text = status == IOStatus::OK ? kOKText : statusMessage(status);
  printMessage(console, std::string(text) + "\n", kStdout);
  return status == IOStatus::OK;
}

void appendHexBytes(std::string& message, std::span<const uint8_t> bytes) {
  message += '<';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) {
      message += ' ';
    }
    appendHexByte(message, bytes[i]);
  }
  message += '>';
}

void appendReason(std::string& message, int err) {
  message += ": ";
  message += strerror(err);
}

void appendHexByte(std::string& message, uint8_t byte) {
  // 0xa5 gives index 10, then 5: "a5".
  message += kHexDigits[byte >> 4];
  message += kHexDigits[byte & 0x0f];
}
