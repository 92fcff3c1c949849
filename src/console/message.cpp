#include "console/message.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "console/console_write.h"
#include "console/status_line.h"
#include "sysio/standard_descriptors.h"

namespace {

constexpr size_t kWipeBufferSize = 1024;
constexpr size_t kDefaultWipeWidth = 80;
constexpr size_t kMaxWipeWidth = 1000;
constexpr int kMessageTimeoutMs = 1000;
constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

IOStatus clearStatusLine(size_t width, int fd) {
  char wipe[kWipeBufferSize];
  // Never run past the buffer, whatever width a caller passes.
  const size_t blanks = std::min(width, kWipeBufferSize - 2);
  wipe[0] = '\r';
  memset(wipe + 1, ' ', blanks);
  wipe[blanks + 1] = '\r';
  return writeConsole(fd, wipe, blanks + 2, kMessageTimeoutMs);
}

IOStatus printMessage(std::string_view text, int fd) {
  // Without a live line there is nothing to wipe, and a log wants no
  // carriage returns.
  if (progressStyle() != ProgressStyle::Live) {
    return writeConsole(fd, text.data(), text.size(), kMessageTimeoutMs);
  }
  // Wipe both streams: the terminal may show either, and the message must start
  // at the left margin.
  const size_t shown = statusLineLength();
  const size_t width = shown == 0 ? kDefaultWipeWidth : shown;
  bool lineGone = true;
  if (width <= kMaxWipeWidth) {
    lineGone = clearStatusLine(width, kStdout) == IOStatus::OK;
    clearStatusLine(width, kStderr);
  }
  // A line that was not wiped still shows: the next draw must pad over it.
  if (lineGone) {
    resetStatusLineLength();
  }
  return writeConsole(fd, text.data(), text.size(), kMessageTimeoutMs);
}

IOStatus printProgramMessage(std::string_view text) {
  std::string line = program_invocation_name;
  line += ": ";
  line += text;
  line += '\n';
  return writeConsole(kStderr, line.data(), line.size(), kMessageTimeoutMs);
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
  message += kHexDigits[byte >> 4];
  message += kHexDigits[byte & 0x0f];
}
