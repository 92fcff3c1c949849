#include "programmer/command_frame.h"

#include <algorithm>
#include <span>
#include <string>

#include "console/message.h"
#include "sysio/standard_descriptors.h"

namespace {

// Limits a dump to the bytes that arrived: a count of 2 gives the first two, a negative one gives
// none.
std::span<const uint8_t> received(const Response& response, int count) {
  return std::span<const uint8_t>(response).first(
      static_cast<size_t>(std::clamp(count, 0, kResponseSize)));
}

}  // namespace

bool checkResponse(Console& console, const Response& response, int count,
                   const CommandFrame& sent) {
  if (count == kResponseSize && response == sent)
    return true;
  return reportMismatch(console, response, count, sent);
}

bool reportMismatch(Console& console, const Response& response, int count,
                    const CommandFrame& sent) {
  std::string text = "Response: ";
  appendHexBytes(text, received(response, count));
  text += "\nExpected: ";
  appendHexBytes(text, sent);
  // The empty line ends the report.
  text += "\n\n";
  printMessage(console, text, kStdout);
  return false;
}

void reportShortResponse(Console& console, const Response& response, int count,
                         const CommandFrame& sent) {
  // The leading blank makes both labels seven characters wide.
  std::string text = " Sent: ";
  appendHexBytes(text, sent);
  text += "\nRecvd: ";
  appendHexBytes(text, received(response, count));
  text += '\n';
  printMessage(console, text, kStdout);
}
